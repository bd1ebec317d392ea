// pkg-seal's shared pieces: the package key, its fingerprint, and the way
// every part of the tool reports.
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

// "pkg-seal: WHAT: strerror(err)" on standard error.
void report(const std::string &what, int err);
// "pkg-seal: WHAT: TEXT" on standard error.
void note(const std::string &what, const char *text);

// Warns when the group or others can read the key file open as fd.
void warn_if_others_read(int fd, const char *path);

// Reads a key file (format/key_file.hpp). Reports and returns -1 on any
// fault.
int read_key_file(const char *path, package_key &out);

// The first 8 bytes of SHA-256 over key || IV, in lowercase hex: names a key
// without giving it away. Empty if the digest could not be made.
std::string key_fingerprint(const package_key &key);
