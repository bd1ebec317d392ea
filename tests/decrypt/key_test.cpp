/*
 * Compares the key and IV from build_package_key() with the reference file, then tests row
 * counting and hex packing separately on small hand-made buffers. The comparison is made on
 * lower-case hex text, so the file must spell its values that way. Both buffers belong to the
 * caller, who releases them with free().
 */
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "decrypt/key_material.hpp"
#include "decrypt/package.hpp"
#include "test_support.hpp"

namespace {

// The name must start the line and be followed directly by "=", and the first such line wins. An
// unreadable file or absent name gives an empty string, which cannot equal the hex text compared
// with it.
std::string key_file_value(const std::string &name)
{
    std::ifstream in(PACKAGE_KEY_FILE);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + "=", 0) == 0)
            return line.substr(name.size() + 1);
    return "";
}

// High nibble first: 0x4f gives "4f".
std::string to_hex(const unsigned char *p, int n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

TEST(PackageKey, SpellsTheKeyFileValueEveryTime)
{
    // The key file is the reference: whatever the shuffle draws, every call
    // spells exactly its key and IV.
    for (int call = 0; call < 3; call++) {
        unsigned char *key = nullptr, *iv = nullptr;
        ASSERT_EQ(build_package_key(&key, &iv), 0);
        EXPECT_EQ(to_hex(key, 32), key_file_value("key"));
        EXPECT_EQ(to_hex(iv, 16), key_file_value("iv"));
        // A zero byte right behind each value; past the hex text, untouched.
        EXPECT_EQ(key[32], 0);
        EXPECT_EQ(iv[16], 0);
        // The 32 key bytes come from 64 hex characters, so indexes 33 to 63 may still hold text
        // and are not checked.
        for (int i = 64; i < 1025; i++)
            ASSERT_EQ(key[i], 0) << "key byte " << i;
        for (int i = 32; i < 1025; i++)
            ASSERT_EQ(iv[i], 0) << "iv byte " << i;
        std::free(key);
        std::free(iv);
    }
}

TEST(PackageKey, AllocationFailureLeavesBothPointersNull)
{
    for (int nth : {1, 2}) {
        // Starting from a non-null address shows that the call itself sets both pointers to null,
        // even when only the second allocation fails.
        unsigned char sentinel = 0;
        unsigned char *key = &sentinel, *iv = &sentinel;
        fail_nth_allocation(nth);
        EXPECT_EQ(build_package_key(&key, &iv), -1) << "allocation " << nth;
        fail_nth_allocation(0);
        EXPECT_EQ(key, nullptr);
        EXPECT_EQ(iv, nullptr);
    }
}

// Byte 0 of a row holds the count, so 63 entries make a row of 64 bytes.
struct row_case {
    const char *name;
    int entry_bytes;
    std::basic_string<unsigned char> entries; // bytes 1.. of the row
    int count;
    std::basic_string<unsigned char> after; // bytes 1.. after counting
};

TEST(PackageKey, CountingRules)
{
    using bytes = std::basic_string<unsigned char>;
    // Full rows have no closing zero, so only entry_bytes can end the count.
    const bytes full_key(63, 7);
    const bytes full_iv(31, 9);
    const row_case cases[] = {
        {"empty row", 63, bytes{0, 5, 6}, 0, bytes{0, 5, 6}},
        {"plain entries end at a zero", 63, bytes{3, 9, 0, 4}, 2, bytes{3, 9, 0, 4}},
        {"0xff names position 0 and does not end the row", 63, bytes{0xff, 12, 0, 1}, 2,
         bytes{0, 12, 0, 1}},
        {"0xff last", 31, bytes{4, 0xff, 0}, 2, bytes{4, 0, 0}},
        {"full key row", 63, full_key, 63, full_key},
        {"full IV row", 31, full_iv, 31, full_iv},
    };
    for (const auto &c : cases) {
        // A guard byte of 0xff right behind the row must not be read as an entry.
        bytes row(1 + c.entry_bytes + 1, 0);
        row.replace(1, c.entries.size(), c.entries);
        row[1 + c.entry_bytes] = 0xff;
        EXPECT_EQ(count_position_row(&row[0], c.entry_bytes), c.count) << c.name;
        EXPECT_EQ(row[0], c.count) << c.name;
        EXPECT_EQ(row.substr(1, c.after.size()), c.after) << c.name;
        // Reading one entry too many would count 64 instead of 63 and turn this guard into 0.
        EXPECT_EQ(row[1 + c.entry_bytes], 0xff) << c.name;
    }
}

TEST(PackageKey, PackingDecodesEitherCaseAndZeroAsNibbleZero)
{
    // Packs in place, bytes 2i and 2i+1 into byte i: 'F' and 0 at indexes 6 and 7 become 0xf0 at
    // index 3. The 'x' lies beyond the four pairs.
    unsigned char buf[9] = {'a', 'B', '0', '9', 0, 'f', 'F', 0, 'x'};
    pack_hex_text(buf, 4);
    EXPECT_EQ(buf[0], 0xab);
    EXPECT_EQ(buf[1], 0x09);
    EXPECT_EQ(buf[2], 0x0f);
    EXPECT_EQ(buf[3], 0xf0);
    EXPECT_EQ(buf[4], 0);
}

} // namespace
