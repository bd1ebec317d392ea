// Verification of a signed package, in a pkg-unpack built with trusted keys
// (PKG_TRUSTED_KEYS): before the run changes anything, the manifest's
// signature, then every entry below the staging directory, then the flash
// image. A pkg-unpack without trusted keys links none of this
// (verification.hpp).
#pragma once

#include <sys/stat.h>

#include <string>

#include "manifest/manifest.hpp"
#include "package/records.hpp"
#include "package/verification.hpp"

// The trusted keys built in. Returns 0, or -1 with the reason.
int load_trusted_keys(keyring &ring, std::string &why);

// Verifies the staged package against its manifest, with the key material
// built. Prints one line per fault and a last line that says the package was
// refused, and returns -1; returns 0 when the package is as signed. Every
// file it accepted is remembered with its plaintext hash, for the decryption
// to compare with (plain_recheck).
int verify_package();

// Remembers that the verification accepted the file status names, whose
// plaintext is plain_length bytes hashing to plain.
void accept_file(const struct stat &status, std::uint64_t plain_length, const sha256_digest &plain);
