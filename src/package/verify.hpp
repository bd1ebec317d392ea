// Verification of a signed package, in a pkg-unpack built with trusted keys
// (PKG_TRUSTED_KEYS): before the run changes anything, the manifest's
// signature, then every entry below the staging directory, then the flash
// image. A build without trusted keys has none of this.
#pragma once

#include <sys/stat.h>

#include <string>

#include "manifest/manifest.hpp"
#include "package/records.hpp"

// Exit status of a refused package.
constexpr int package_refused_status = 65;

// The trusted keys built in. Returns 0, or -1 with the reason.
int load_trusted_keys(keyring &ring, std::string &why);

// Verifies the staged package against its manifest, with the key material
// built. Prints one line per fault and a last line that says the package was
// refused, and returns -1; returns 0 when the package is as signed. Every
// file it accepted is remembered with its plaintext hash, for the decryption
// to compare with (recheck.hpp).
int verify_package();
