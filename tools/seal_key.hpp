// The package key as pkg-seal holds it: read from its file, and named by its
// fingerprint.
#pragma once

#include <openssl/crypto.h>
#include <string>

#include "format/sealed.hpp"

// pkg-seal.cpp's name for the block size.
constexpr int block_length = sealed_block;

struct package_key {
    unsigned char key[sealed_key_length];
    unsigned char iv[sealed_iv_length];
    ~package_key() { OPENSSL_cleanse(this, sizeof *this); }
};

// Warns when the group or others can read the key file open as fd.
void warn_if_others_read(int fd, const char *path);

// Reads a key file (format/key_file.hpp). Reports and returns -1 on any
// fault.
[[nodiscard]] int read_key_file(const char *path, package_key &out);

// The first 8 bytes of SHA-256 over key || IV, in lowercase hex: names a key
// without giving it away. Empty if the digest could not be made.
std::string key_fingerprint(const package_key &key);
