// Signing with a key that never comes to this machine (a token, a signing
// server): --sign-out seals the package and writes out the bytes a manifest's
// signature covers; they are signed elsewhere; --sign-in takes the DER
// signature back and writes the signed manifest.
//
// --sign-in reads back the very bytes that were signed, checks the signature
// over them, then builds them again from the package and compares: so a
// signature made over other bytes and a package changed in between are told
// apart, the binding lines need not be given twice, and nothing is written
// unless the package is exactly what was signed.
#pragma once

#include <string>

#include "base/error.hpp"
#include "seal_package.hpp"

// --sign-out's file. Opened before anything is sealed, so that a file that
// cannot be written changes nothing; a file made for the run is removed again
// unless the run writes it.
class sign_out_file {
  public:
    sign_out_file() = default;
    sign_out_file(const sign_out_file &) = delete;
    sign_out_file &operator=(const sign_out_file &) = delete;
    ~sign_out_file();

    // Opens or makes s.sign_out, refused inside the package.
    [[nodiscard]] expected<void> open(const settings &s, const package &p);

    // Writes the bytes to sign of the package as sealed (in place, or the
    // copy at s.out), and prints "to sign FILE (...)". Returns -1 after a
    // report.
    [[nodiscard]] int write(const settings &s, const package &p, const package_key &key);

  private:
    unique_fd fd_;
    std::string path_;
    bool made_ = false;
    bool written_ = false;
};

// --sign-in: checks the signature of s.sign_in against s.pubkey and the
// package against those bytes, then seals the signed manifest into the
// staging directory. Returns the run's status; nothing is written unless 0.
[[nodiscard]] int sign_in(const settings &s, const package &p, const package_key &key);
