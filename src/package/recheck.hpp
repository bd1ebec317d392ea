// The second look of a pkg-unpack built with trusted keys: the package is
// verified before the services are stopped, while the upgraders that laid it
// out still run, so each file is hashed again as it is decrypted and must
// come to the plaintext the verification accepted. Compiled only with
// PKG_VERIFY_PACKAGE; a default build calls none of this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "manifest/manifest.hpp"

// Remembers that the verification accepted the file status names, whose
// plaintext is plain_length bytes hashing to plain.
void accept_file(const struct stat &status, std::uint64_t plain_length, const sha256_digest &plain);

// The plaintext of one file as the decryption produces it.
class plain_recheck {
  public:
    plain_recheck();
    ~plain_recheck();
    plain_recheck(const plain_recheck &) = delete;
    plain_recheck &operator=(const plain_recheck &) = delete;
    // Starts on the file status names. Returns -1 after naming the file when
    // the verification did not accept it: it must not be decrypted. Does
    // nothing unless verify_package accepted a package.
    int start(const struct stat &status, const char *path);
    // Adds plaintext; bytes past the accepted length (the padding) are not
    // counted.
    void add(const unsigned char *data, std::size_t length);
    // Compares what was added with what was accepted; names the file and
    // counts it when they differ.
    void finish();
    // The same for a file that is plaintext already (decrypted by an
    // earlier run, or just finished from a record): hashed whole.
    void whole_file(int fd);

  private:
    EVP_MD_CTX *ctx_;
    const char *path_ = nullptr;
    sha256_digest expected_{};
    std::uint64_t left_ = 0;
    bool hashing_ = false;
    bool active_ = false; // a package was verified
};

// How many files differed from what the verification accepted, or were
// never accepted; prints the refusal when there is any.
int recheck_summary();
