// Verification of a signed package, in a pkg-unpack built with trusted keys
// (PKG_TRUSTED_KEYS): before the run changes anything, the manifest's
// signature, then every entry below the staging directory, then the flash
// image. A pkg-unpack without trusted keys links none of this
// (verification.hpp).
#pragma once

#include <sys/stat.h>

#include <string>

#include "decrypt/verification.hpp"
#include "manifest/manifest.hpp"
#include "state/records.hpp"

// The trusted keys built in. Returns 0, or -1 with the reason.
int load_trusted_keys(keyring &ring, std::string &why);

// Verifies the staged package against its manifest, with the key material
// built. Prints one line per fault and a last line that says the package was
// refused, and returns -1; returns 0 when the package is as signed. What it
// accepted is remembered by name, each file with its inode, for the
// decryption to compare with (the second look, verification.hpp).
int verify_package();
