// Lowercase hex, the one spelling of bytes in every text either program
// writes or reads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The value of one lowercase hex digit, or -1.
int hex_digit_value(char c);

std::string hex_of(const unsigned char *data, std::size_t length);

// Reads exactly length bytes from 2 * length lowercase hex digits: one
// spelling, so that a signed or fingerprinted text has one form. Returns 0,
// or -1 when text is not that.
int bytes_of_hex(std::string_view text, unsigned char *out, std::size_t length);
