#include <cctype>
#include <cstdlib>
#include <ctime>

#include "base/hex.hpp"
#include "decrypt/key_material.hpp"
#include "decrypt/key_tables.hpp"
#include "decrypt/package.hpp"
#include "seams/alloc.hpp"

unsigned char *package_key = nullptr;
unsigned char *package_iv = nullptr;

namespace {

constexpr std::size_t key_buffer_size = 1025;
constexpr int key_row_bytes = 64;
constexpr int iv_row_bytes = 32;

unsigned char digit_char(int v)
{
    return static_cast<unsigned char>(v < 10 ? '0' + v : 'a' + (v - 10));
}

// A character of a key text: a hex digit of either case gives its value,
// any other byte stands for itself, so a position no row named packs as 0.
int key_text_value(unsigned char c)
{
    const int value = hex_digit_value(static_cast<char>(std::tolower(c)));
    return value >= 0 ? value : c;
}

// Writes the character of every counted row at the positions it names. The
// NOLINT: clang-tidy misses the writes through an index of dependent type.
template <int RowBytes>
void spell_text(unsigned char (*table)[RowBytes], const unsigned char drawn[16],
                const int inverse[16],
                unsigned char *buf) // NOLINT(readability-non-const-parameter)
{
    for (int d = 0; d < 16; d++) {
        const int count = table[d][0];
        for (int e = 1; e <= count; e++)
            buf[table[d][e]] = drawn[inverse[d]];
    }
}

} // namespace

int count_position_row(unsigned char *row, int entry_bytes)
{
    int count = 0;
    if (row[1] != 0) {
        for (int e = 1; e <= entry_bytes; e++) {
            if (row[e] == 0xff)
                row[e] = 0;
            count++;
            if (e == entry_bytes || row[e + 1] == 0)
                break;
        }
    }
    row[0] = static_cast<unsigned char>(count);
    return count;
}

void pack_hex_text(unsigned char *buf, int bytes)
{
    // The text runs two characters ahead of the bytes packed from it.
    int at = 0;
    for (int i = 0; i < bytes; i++, at += 2) {
        const int hi = key_text_value(buf[at]);
        const int lo = key_text_value(buf[at + 1]);
        buf[i] = static_cast<unsigned char>((hi << 4) | lo);
    }
    buf[bytes] = 0;
}

int build_package_key(unsigned char **key_out, unsigned char **iv_out)
{
    unsigned char key_table[16][key_row_bytes];
    unsigned char iv_table[16][iv_row_bytes];
    load_key_positions(key_table);
    load_iv_positions(iv_table);

    *key_out = nullptr;
    *iv_out = nullptr;

    auto *key = static_cast<unsigned char *>(pkg_calloc(1, key_buffer_size));
    if (key == nullptr)
        return -1;
    auto *iv = static_cast<unsigned char *>(pkg_calloc(1, key_buffer_size));
    if (iv == nullptr) {
        std::free(key);
        return -1;
    }

    // The shuffle needs no unpredictability: it cannot change the result.
    std::srand(static_cast<unsigned>(std::time(nullptr))); // NOLINT(cert-msc32-c,cert-msc51-cpp)

    unsigned char drawn[16];
    int inverse[16];
    for (int d = 0; d < 16; d++) {
        drawn[d] = 0xff;
        inverse[d] = -1;
        count_position_row(key_table[d], key_row_bytes - 1);
        count_position_row(iv_table[d], iv_row_bytes - 1);
    }

    // The shuffle has no effect on the result: each digit ends up mapped to
    // its own character, whatever the draws.
    for (int j = 0; j < 16;) {
        const int v = std::rand() % 16;
        const unsigned char c = digit_char(v);
        bool seen = false;
        for (int k = 0; k < j; k++)
            seen = seen || drawn[k] == c;
        if (seen)
            continue;
        drawn[j] = c;
        inverse[v] = j;
        j++;
    }

    spell_text<key_row_bytes>(key_table, drawn, inverse, key);
    spell_text<iv_row_bytes>(iv_table, drawn, inverse, iv);
    pack_hex_text(key, package_key_length);
    pack_hex_text(iv, package_iv_length);

    *key_out = key;
    *iv_out = iv;
    return 0;
}
