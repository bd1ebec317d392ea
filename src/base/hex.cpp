/*
 * Turns bytes into lowercase hex and back, high digit first; uppercase digits are refused.
 */
#include "base/hex.hpp"

namespace {

constexpr const char hex_digits[] = "0123456789abcdef";

} // namespace

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::string hex_of(const unsigned char *data, std::size_t length)
{
    std::string out;
    out.reserve(2 * length);
    for (std::size_t i = 0; i < length; i++) {
        out += hex_digits[data[i] >> 4];
        out += hex_digits[data[i] & 15];
    }
    return out;
}

int bytes_of_hex(std::string_view text, unsigned char *out, std::size_t length)
{
    if (text.size() != 2 * length)
        return -1;
    for (std::size_t i = 0; i < length; i++) {
        const int hi = hex_digit_value(text[2 * i]);
        const int lo = hex_digit_value(text[2 * i + 1]);
        // Bytes before a bad digit are already in out by now, so out is only partly filled after
        // -1.
        if (hi < 0 || lo < 0)
            return -1;
        // "a3" gives 10 << 4 | 3, which is 163.
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return 0;
}
