// The journal of sealing in place as read back (tools/seal_journal.hpp):
// tables of journals that read, and of ones that do not, with the line
// named.
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <variant>

#include "seal_journal.hpp"

namespace {

// Hands parse_journal whole journal texts and checks which side of its variant comes back: a
// journal_read with the entries and two state flags, or a journal_fault with a line number. Each
// outcome has its own table, row struct and parameterised suite, and most texts are pieced
// together from the constants below. A last test sends a journal through journal_text and back,
// which holds writer and reader to one format.
const std::string head = "pkg-seal-journal 1 0123456789abcdef\n";
// Fields in order: kind, directory, name, inode, new name, old name. The rows that break one field
// copy this order.
const std::string file_line = "file sub run 42 .pkg-seal-new-1-0 .pkg-seal-old-1-1\n";
const std::string image_line = "image /images flash.bin 7 .pkg-seal-new-1-2 .pkg-seal-old-1-3\n";

struct good_case {
    const char *what;
    std::string text;
    std::size_t entries;
    // Set once a whole "end" line has been read; "en" without its newline does not count.
    bool complete;
    // Set by a whole "done" line, which is refused ahead of "end", so a row with done true has
    // complete true as well.
    bool done;
};

// The texts are joined at start-up, after head, file_line and image_line, because one source file
// initialises its objects in order of definition. Constants moved to another source file would
// lose that guarantee.
const good_case good_cases[] = {
    {"head alone", head, 0, false, false},
    {"an entry, not yet complete", head + file_line, 1, false, false},
    {"complete", head + file_line + image_line + "end\n", 2, true, false},
    {"done", head + file_line + "end\ndone\n", 1, true, true},
    {"a last line cut off by the kill", head + file_line + "en", 1, false, false},
    {"a done line cut off", head + file_line + "end\ndo", 1, true, false},
    {"the top directory as '.'", head + "file . run 1 .pkg-seal-new-a .pkg-seal-old-b\n", 1, false,
     false},
};

// gtest finds this through the argument's type, so it must stay in the namespace of good_case.
// Without it a failing row is shown as raw bytes.
void PrintTo(const good_case &c, std::ostream *os)
{
    *os << c.what;
}

class JournalReads : public ::testing::TestWithParam<good_case> {};

TEST_P(JournalReads, AsWritten)
{
    const good_case &c = GetParam();
    const auto read = parse_journal(c.text);
    // Must be fatal: std::get below throws when the variant holds a journal_fault.
    ASSERT_TRUE(std::holds_alternative<journal_read>(read));
    const journal_read &r = std::get<journal_read>(read);
    EXPECT_EQ(r.j.fingerprint, "0123456789abcdef");
    EXPECT_EQ(r.j.entries.size(), c.entries);
    EXPECT_EQ(r.complete, c.complete);
    EXPECT_EQ(r.done, c.done);
}

INSTANTIATE_TEST_SUITE_P(Journals, JournalReads, ::testing::ValuesIn(good_cases));

struct bad_case {
    const char *what;
    std::string text;
    int line; // the line named
};

const bad_case bad_cases[] = {
    {"empty", "", 0},
    {"a head cut off", "pkg-seal-journal 1 01", 0},
    {"another head", "pkg-seal-journal 2 0123\n", 1},
    {"a head without fingerprint", "pkg-seal-journal 1\n", 1},
    {"an entry first", file_line, 1},
    {"an unknown kind", head + "link sub run 42 .pkg-seal-new-1 .pkg-seal-old-1\n", 2},
    {"a field short", head + "file sub run 42 .pkg-seal-new-1\n", 2},
    {"a field over", head + "file sub run 42 .pkg-seal-new-1 .pkg-seal-old-1 x\n", 2},
    {"an inode not a number", head + "file sub run 4x2 .pkg-seal-new-1 .pkg-seal-old-1\n", 2},
    {"an inode too large",
     head + "file sub run 99999999999999999999 .pkg-seal-new-1 "
            ".pkg-seal-old-1\n",
     2},
    {"a name with a slash", head + "file sub a/b 1 .pkg-seal-new-1 .pkg-seal-old-1\n", 2},
    {"a name '..'", head + "file sub .. 1 .pkg-seal-new-1 .pkg-seal-old-1\n", 2},
    {"a temp not pkg-seal's", head + "file sub run 1 x .pkg-seal-old-1\n", 2},
    {"a backup not pkg-seal's", head + "file sub run 1 .pkg-seal-new-1 .pkg-seal-new-2\n", 2},
    {"a bad escape", head + "file s%2 run 1 .pkg-seal-new-1 .pkg-seal-old-1\n", 2},
    {"an escape in capitals", head + "file s%2F run 1 .pkg-seal-new-1 .pkg-seal-old-1\n", 2},
    {"an image in a relative directory",
     head + "image images flash.bin 7 .pkg-seal-new-1 "
            ".pkg-seal-old-1\n",
     2},
    {"an image without directory",
     head + "image . flash.bin 7 .pkg-seal-new-1 "
            ".pkg-seal-old-1\n",
     2},
    {"an entry after the end", head + "end\n" + file_line, 3},
    {"done before the end", head + file_line + "done\n", 3},
    {"two ends", head + "end\nend\n", 3},
    {"a blank line", head + "\n", 2},
};

void PrintTo(const bad_case &c, std::ostream *os)
{
    *os << c.what;
}

class JournalRefused : public ::testing::TestWithParam<bad_case> {};

TEST_P(JournalRefused, AtItsLine)
{
    const bad_case &c = GetParam();
    const auto read = parse_journal(c.text);
    ASSERT_TRUE(std::holds_alternative<journal_fault>(read));
    EXPECT_EQ(std::get<journal_fault>(read).line, c.line);
}

INSTANTIATE_TEST_SUITE_P(Journals, JournalRefused, ::testing::ValuesIn(bad_cases));

// What write_journal writes reads back as it was, names with spaces,
// newlines and '%' included.
TEST(Journal, ReadsBackWhatItWrites)
{
    journal j;
    j.fingerprint = "fedcba9876543210";
    // A raw space would split the name into two fields, a raw newline would end the entry, and
    // "%d" would read as a broken escape, so this name survives only if all three are escaped. The
    // directory is empty and must come back empty.
    j.entries.push_back({false, "", "a b\nc%d", ".pkg-seal-new-1", ".pkg-seal-old-1", 3});
    j.entries.push_back({true, "/x y", "flash.bin", ".pkg-seal-new-2", ".pkg-seal-old-2", 4});
    // "done" is accepted only after "end", so this also shows that journal_text closes the journal
    // with its "end" line.
    const auto read = parse_journal(journal_text(j) + "done\n");
    ASSERT_TRUE(std::holds_alternative<journal_read>(read));
    const journal_read &r = std::get<journal_read>(read);
    EXPECT_TRUE(r.complete);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.j.fingerprint, j.fingerprint);
    // Fatal, since the loop indexes two entries.
    ASSERT_EQ(r.j.entries.size(), 2u);
    for (std::size_t i = 0; i < 2; i++) {
        EXPECT_EQ(r.j.entries[i].image, j.entries[i].image);
        EXPECT_EQ(r.j.entries[i].dir, j.entries[i].dir);
        EXPECT_EQ(r.j.entries[i].name, j.entries[i].name);
        EXPECT_EQ(r.j.entries[i].temp, j.entries[i].temp);
        EXPECT_EQ(r.j.entries[i].backup, j.entries[i].backup);
        EXPECT_EQ(r.j.entries[i].ino, j.entries[i].ino);
    }
}

} // namespace
