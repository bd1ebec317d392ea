// What the run asks of the verification of a signed package. A pkg-unpack
// built with trusted keys links verify/first_look.cpp and
// verify/second_look.cpp, which implement it; one built without links
// verify/none.cpp, where every call does nothing and the run is as if none
// of it were there. Only the link decides: main.cpp and decrypt.cpp are the
// same objects in both programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/stat.h>

#include "base/ossl.hpp"
#include "base/walk.hpp"
#include "format/sealed.hpp"

// What the verification accepted, which the second look compares the
// decryption with; the run holds it. Only verify/ knows what it holds.
struct accepted_package;
struct accepted_package_free {
    void operator()(accepted_package *accepted) const;
};
using accepted_ptr = std::unique_ptr<accepted_package, accepted_package_free>;

// Before anything changes: builds the key material and verifies the staged
// package against its signed manifest, and hands what it accepted to
// accepted. Returns 0 to go on, -1 when the key material could not be
// built, or 1 once the refusal is printed. Without
// trusted keys: 0 at once, accepted left empty; the key is built later.
[[nodiscard]] int verify_before_changes(accepted_ptr &accepted);

// Whether the run may begin only with its records: a camera that verifies
// could not prove a file's state later without them.
[[nodiscard]] bool records_required();

// The second look of a pkg-unpack built with trusted keys: the package is
// verified before the services are stopped, while the upgraders that laid it
// out still run, so the decryption compares what it meets with what the
// verification accepted, name by name: every entry of the staging tree
// (recheck_entry), then the flash image, each file hashed again as it is
// decrypted, and at the end the names it never met (recheck_summary). Every
// difference is named on a line of its own and counted. Each call takes the
// accepted package; null when none was verified, and then does nothing.

// Whether the second look is on: a package was verified. The walk then meets
// the entries it leaves plaintext, and all below them, too.
[[nodiscard]] inline bool recheck_active(const accepted_package *accepted)
{
    return accepted != nullptr;
}

// Compares an entry of the staging tree, as the decryption's walk meets it,
// with what the verification accepted under its name: its type, mode, link
// target and, for a file, inode; a file left plaintext is hashed again here.
// Returns go_on when the walk may do with it what it always does, skip_below
// once the difference is named: the entry is left as it is, nothing below it
// entered. go_on at once unless a package was verified.
[[nodiscard]] walk_step recheck_entry(accepted_package *accepted, const walk_entry &w);

// An entry the decryption's walk could not look at: one the verification
// did not accept is named; an accepted one is named missing at the end.
void recheck_trouble(accepted_package *accepted, const walk_problem &p);

// Where the second look stands with an accepted entry (verify/'s own).
struct looked_entry;

// The hash of one file as it is decrypted.
class plain_recheck {
  public:
    explicit plain_recheck(accepted_package *accepted);
    plain_recheck(const plain_recheck &) = delete;
    plain_recheck &operator=(const plain_recheck &) = delete;
    // Starts on the file status names. Returns -1 after naming the file when
    // the verification did not accept it under its name, or accepted another
    // inode: it must not be decrypted. Does nothing unless a package was
    // verified.
    [[nodiscard]] int start(const struct stat &status, const char *path);
    // Adds plaintext; bytes past the accepted length (the padding) are not
    // counted.
    void add(const unsigned char *data, std::size_t length);
    // Compares what was added with what was accepted; names the file and
    // counts it when they differ.
    void finish();
    // The same for a file that is plaintext already (decrypted by an
    // earlier run, or just finished from a record): hashed whole. status is
    // the file's as it was opened, for the size of the buffer.
    void whole_file(int fd, const struct stat &status);

  private:
    // second_look.cpp's alone: none.cpp uses none of them.
    [[maybe_unused]] accepted_package *accepted_ = nullptr; // null: nothing verified
    md_ctx_ptr ctx_;
    [[maybe_unused]] const char *path_ = nullptr;
    [[maybe_unused]] looked_entry *file_ = nullptr;
    [[maybe_unused]] sha256_digest expected_{};
    [[maybe_unused]] std::uint64_t left_ = 0;
    [[maybe_unused]] bool hashing_ = false;
    [[maybe_unused]] bool active_ = false; // this file is compared
};

// Names what the decryption never met, or met and could not decrypt to what
// was accepted, then returns how many entries differed from what the
// verification accepted; prints the refusal when there is any.
[[nodiscard]] int recheck_summary(accepted_package *accepted);
