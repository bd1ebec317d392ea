// pkg-seal's cipher work on open descriptors: sealing, opening, and telling
// from its last blocks how the camera would fare with a file.
#pragma once

#include <string>
#include <sys/types.h>

#include "format/sealed.hpp"
#include "seal_key.hpp"

// Writes the ciphertext of the first length bytes of in to out, and the
// image trailer after it when trailer is set.
[[nodiscard]] int seal_stream(int in, const std::string &in_name, off_t length, int out,
                              const std::string &out_name, bool trailer, const package_key &key);

// Writes the first length bytes of in to out unchanged.
[[nodiscard]] int copy_stream(int in, const std::string &in_name, off_t length, int out,
                              const std::string &out_name);

// Writes the plaintext of the first cipher_length bytes of in to out.
[[nodiscard]] int open_stream(int in, const std::string &in_name, off_t cipher_length, int out,
                              const std::string &out_name, const package_key &key);

enum class verdict {
    clean,        // decrypts cleanly, once
    not_sealed,   // the lengths or the bytes say so
    unknown_key,  // bad padding: a wrong key, damage, or not sealed
    trailer,      // the lengths fit the other trailer rule
    sealed_twice, // decrypts cleanly a second time
    too_large,
};

// Why the camera would fail on the file, or be misled by it (sealed twice):
// the likely causes in a few words in cause, empty when it would decrypt
// cleanly once. Returns -1 after a reported read failure.
[[nodiscard]] int diagnose(int fd, const std::string &name, off_t size, bool image, bool trailer,
                           const package_key &key, verdict &found, std::string &cause);
