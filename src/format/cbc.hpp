// AES-256-CBC as the sealed format uses it: a whole buffer, a chain of
// blocks, and a sealed file decrypted and hashed as a stream. On a cipher
// failure the library's error records are left in its queue, for the
// caller to print or clear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <openssl/evp.h>
#include <string>

#include "base/io.hpp"
#include "format/sealed.hpp"

// A whole buffer: the length bytes at in into out, which has room for
// length + sealed_block bytes; with standard padding or none (then length is
// whole blocks). Returns the length written to out, or -1.
long cbc_encrypt(const unsigned char *key, const unsigned char *iv, const unsigned char *in,
                 std::size_t length, unsigned char *out, bool padding = true);
long cbc_decrypt(const unsigned char *key, const unsigned char *iv, const unsigned char *in,
                 std::size_t length, unsigned char *out, bool padding = true);

// A run of a longer chain: length bytes of whole blocks in data, in place,
// chained from chain (the ciphertext block before them, or the IV), which
// then holds the last ciphertext block of the run, so that the next run
// goes on from it. ctx is the caller's, reused from run to run. Returns 0
// or -1.
int cbc_decrypt_blocks(EVP_CIPHER_CTX *ctx, const unsigned char *key,
                       unsigned char (&chain)[sealed_block], unsigned char *data, int length);
int cbc_encrypt_blocks(EVP_CIPHER_CTX *ctx, const unsigned char *key,
                       unsigned char (&chain)[sealed_block], unsigned char *data, int length);

// The buffer of the stream below.
constexpr std::size_t cbc_stream_buffer = std::size_t{64} * 1024;

// The first cipher_length bytes of fd decrypted through a bounded buffer,
// with padding, and the plaintext hashed with SHA-256. Returns 0 with the
// digest and the plaintext's length, or -1 with why: "cannot be read: ..."
// or "does not decrypt under the key" (the error queue cleared).
int cbc_decrypt_hash(int fd, std::uint64_t cipher_length, const unsigned char *key,
                     const unsigned char *iv, sha256_digest &digest, std::uint64_t &plain_length,
                     std::string &why, pread_call call = ::pread);
