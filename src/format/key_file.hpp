// The package key file: lines "key=<64 lowercase hex digits>" and
// "iv=<32 lowercase hex digits>", each once, "#" comments and blank lines,
// LF or CRLF line ends. cmake/KeyFile.cmake reads the same files at
// configure time (cross builds never run target code); a test holds the two
// to one table.
#pragma once

#include <string>
#include <string_view>

#include "format/sealed.hpp"

// The largest key file either program reads.
constexpr std::size_t key_file_size_cap = 65536;

enum class key_file_fault {
    none,
    bad_line, // a line that is none of the above, or a second key= or iv=
    no_key,
    no_iv,
};

struct key_file_result {
    key_file_fault fault = key_file_fault::none;
    int line = 0; // of a bad line, from 1
};

// Parses the text of a key file into key and iv. Stops at the first bad
// line; on a fault the output is not to be used.
key_file_result parse_key_file(std::string_view text, unsigned char (&key)[sealed_key_length],
                               unsigned char (&iv)[sealed_iv_length]);

// The first 8 bytes of SHA-256 over the key followed by the IV, in lower-case
// hex: names a package key without giving it away (cmake/KeyFingerprint.cmake
// makes the same at configure). Empty if the digest could not be made.
std::string package_key_fingerprint(const unsigned char *key, const unsigned char *iv);
