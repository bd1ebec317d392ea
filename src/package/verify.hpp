// Verification of a signed package, in a pkg-unpack built with trusted keys
// (PKG_TRUSTED_KEYS): before the run changes anything, the manifest's
// signature, then every entry below the staging directory, then the flash
// image. A build without trusted keys has none of this.
#pragma once

#include <sys/stat.h>

#include "manifest/manifest.hpp"

// Exit status of a refused package.
constexpr int package_refused_status = 65;

// Where a staged file stands, as this camera's own records tell.
enum class file_state {
    sealed,    // as the package brought it
    decrypted, // decrypted by an earlier run (-d) of this camera
};

// The state the run finds the open file in.
file_state state_of_file(int fd, const struct stat &status);

// Hashes the open file as it must hash in state: the sealed bytes, or the
// plaintext. Returns 0, or -1 with errno set.
int hash_in_state(int fd, file_state state, sha256_digest &digest, std::uint64_t &length);

// The trusted keys built in. Returns 0, or -1 with the reason.
int load_trusted_keys(keyring &ring, std::string &why);

// Verifies the staged package against its manifest, with the key material
// built. Prints one line per fault and a last line that says the package was
// refused, and returns -1; returns 0 when the package is as signed.
int verify_package();
