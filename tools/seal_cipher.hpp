// pkg-seal's cipher work on open descriptors: sealing, opening, and telling
// from its last blocks how the camera would fare with a file.
#pragma once

#include <string>
#include <sys/types.h>

#include "seal_key.hpp"

// Never read by the camera; pkg-unpack only drops it.
constexpr int image_trailer_length = 8;

// Reads exactly length bytes at offset; reports under name and returns -1
// otherwise.
int read_exactly(int fd, const std::string &name, unsigned char *data, std::size_t length,
                 off_t offset);

// Writes the ciphertext of everything in holds, from its start, to out, and
// the image trailer after it when trailer is set.
int seal_stream(int in, const std::string &in_name, int out, const std::string &out_name,
                bool trailer, const package_key &key);

// Writes everything in holds, from its start, to out unchanged.
int copy_stream(int in, const std::string &in_name, int out, const std::string &out_name);

// Writes the plaintext of the first cipher_length bytes of in to out.
int open_stream(int in, const std::string &in_name, off_t cipher_length, int out,
                const std::string &out_name, const package_key &key);

// Whether the camera's decryption of a file of size bytes would end cleanly,
// from its last blocks alone (only they carry the padding). image: the file
// is the flash image and trailer is the trailer rule it is checked with.
// Sets *clean; returns -1 after a reported read failure.
int decrypts_cleanly(int fd, const std::string &name, off_t size, bool image, bool trailer,
                     const package_key &key, bool *clean);

enum class verdict {
    clean,        // decrypts cleanly, once
    not_sealed,   // the lengths or the bytes say so
    unknown_key,  // bad padding: a wrong key, or not sealed
    trailer,      // the lengths fit the other trailer rule
    sealed_twice, // decrypts cleanly a second time
    too_large,
};

// Why the camera would fail on the file, or be misled by it (sealed twice):
// the likely causes in a few words in cause, empty when it would decrypt
// cleanly once. Returns -1 after a reported read failure.
int diagnose(int fd, const std::string &name, off_t size, bool image, bool trailer,
             const package_key &key, verdict &found, std::string &cause);
