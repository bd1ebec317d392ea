// pkg-seal's command line: what it asks for, and its rules.
#pragma once

#include <optional>
#include <string>

#include "manifest/manifest.hpp"

enum class run_mode { seal, verify, open, sign_in };

struct settings {
    const char *key_file = PKG_SEAL_DEFAULT_KEY;
    const char *flash = nullptr;
    std::string out; // --out or --open; empty when neither
    bool trailer = true;
    bool force = false;
    run_mode mode = run_mode::seal;
    std::string staging;
    const char *sign_key = nullptr; // --sign: private key, PEM file or URI
    const char *pubkey = nullptr;   // --pubkey: public keys to check against
    manifest_binding binding;       // --compatible, --security-version (the key's at signing)

    // Signing elsewhere (seal_detached.hpp).
    const char *sign_out = nullptr;  // --sign-out: where the bytes to sign go
    const char *sign_in = nullptr;   // --sign-in: those bytes, back
    const char *signature = nullptr; // --signature: their signature
};

std::string without_trailing_slashes(std::string path);

// Reads the command line into s. The status to exit with when the run ends
// here (--help, --version, a usage error, said on the way); nothing when the
// run goes on.
[[nodiscard]] std::optional<int> parse(int argc, char *argv[], settings &s);
