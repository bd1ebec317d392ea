// pkg-seal's command line (tools/seal_options.hpp): each row a command line
// and what parse() makes of it, the usage error it says, or the settings it
// goes on with. The rules' order shows where a line breaks two.
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "seal_options.hpp"
#include "seal_status.hpp"

namespace {

// Runs parse() on made-up command lines and checks what it gives back: the optional status, the
// text on both output streams and, for one line, the settings. A row holds the bare text of its
// mistake, and the table test adds the prefix and the closing hint that usage errors share. A row
// without a status must leave both streams silent. The table test does not look at the settings;
// the last test does that for a single line.
struct option_case {
    std::vector<std::string> args; // after the program's name
    std::optional<int> status;     // nothing: the run goes on
    std::string mistake;           // the usage error named, if any
};

// Messages are compared in full, so a reworded usage error needs its row changed too. A row about
// one bad value is otherwise a valid line: "01" comes with --sign and a directory, so that no
// combination rule is broken as well. The form "--out=" passes an empty value, which is a
// different mistake from a missing one, as in "--key" alone.
const option_case option_cases[] = {
    // The run goes on.
    {{"pkg"}, std::nullopt, ""},
    {{"--flash", "img"}, std::nullopt, ""},
    {{"--out", "o", "--flash", "img", "pkg"}, std::nullopt, ""},
    {{"--sign", "k", "--compatible", "cam", "--security-version", "7", "pkg"}, std::nullopt, ""},
    {{"--sign-out", "f", "--compatible", "cam", "pkg"}, std::nullopt, ""},
    {{"--verify", "--pubkey", "k", "--compatible", "cam", "pkg"}, std::nullopt, ""},
    {{"--open", "o", "--pubkey", "k", "pkg"}, std::nullopt, ""},
    {{"--sign-in", "f", "--signature", "s", "--pubkey", "k", "--security-version", "0", "pkg"},
     std::nullopt,
     ""},
    // Ends at once, well.
    {{"--help"}, status_done, ""},
    {{"--version"}, status_done, ""},
    {{"--help", "--bogus"}, status_done, ""},
    // The options one at a time.
    {{"--bogus", "pkg"}, status_usage, "unknown option --bogus"},
    {{"--key"}, status_usage, "--key needs an argument"},
    {{"--compatible", "a b", "--sign", "k", "pkg"},
     status_usage,
     "--compatible takes one word of printable ASCII without a space, 64 bytes at most"},
    {{"--security-version", "01", "--sign", "k", "pkg"},
     status_usage,
     "--security-version takes a decimal number from 0 to 4294967295, without leading zeros"},
    {{"--verify", "--out", "x", "pkg"}, status_usage, "--verify and --out do not go together"},
    {{"--open", "x", "--sign-in", "f", "pkg"},
     status_usage,
     "--open and --sign-in do not go together"},
    {{"a", "b"}, status_usage, "one STAGING_DIR at most, not 2 (a, b)"},
    // The combinations, each rule once.
    {{}, status_usage, "nothing to work on: name a STAGING_DIR, --flash IMAGE, or both"},
    {{"--force", "--verify", "pkg"},
     status_usage,
     "--force goes with sealing only, not with --verify"},
    {{"--sign", "k", "--open", "o", "pkg"},
     status_usage,
     "--sign goes with sealing only, not with --open"},
    {{"--sign", "k", "--flash", "img"},
     status_usage,
     "--sign needs a STAGING_DIR: the manifest is written into it"},
    {{"--sign", "k", "--sign-out", "f", "pkg"},
     status_usage,
     "--sign and --sign-out do not go together"},
    {{"--sign-out", "f", "--verify", "pkg"},
     status_usage,
     "--sign-out goes with sealing only, not with --verify"},
    {{"--sign-out", "f", "--flash", "img"},
     status_usage,
     "--sign-out needs a STAGING_DIR: the manifest is made of it"},
    {{"--compatible", "cam", "pkg"},
     status_usage,
     "--compatible and --security-version go with --sign, --sign-out, --sign-in or --verify only"},
    {{"--security-version", "3", "--open", "o", "pkg"},
     status_usage,
     "--compatible and --security-version go with --sign, --sign-out, --sign-in or --verify only"},
    {{"--verify", "--compatible", "cam", "pkg"},
     status_usage,
     "--compatible and --security-version with --verify need --pubkey KEYS: the binding is read "
     "from the signed manifest"},
    {{"--signature", "s", "pkg"}, status_usage, "--signature goes with --sign-in only"},
    {{"--sign-in", "f", "--pubkey", "k", "pkg"},
     status_usage,
     "--sign-in needs --signature SIG and --pubkey KEYS"},
    {{"--sign-in", "f", "--signature", "s", "pkg"},
     status_usage,
     "--sign-in needs --signature SIG and --pubkey KEYS"},
    {{"--sign-in", "f", "--signature", "s", "--pubkey", "k", "--flash", "img"},
     status_usage,
     "--sign-in needs a STAGING_DIR: the manifest is written into it"},
    {{"--pubkey", "k", "pkg"},
     status_usage,
     "--pubkey goes with --verify, --open or --sign-in only"},
    {{"--verify", "--pubkey", "k", "--flash", "img"},
     status_usage,
     "--pubkey needs a STAGING_DIR: the manifest is read from it"},
    {{"--out=", "pkg"}, status_usage, "--out needs a directory name, not an empty one"},
    {{"--open=", "pkg"}, status_usage, "--open needs a directory name, not an empty one"},
    {{"--flash=", "pkg"}, status_usage, "--flash needs a file name, not an empty one"},
    // Two rules broken: the first one in the table is said.
    {{"--force", "--sign", "k", "--verify"},
     status_usage,
     "nothing to work on: name a STAGING_DIR, --flash IMAGE, or both"},
    {{"--force", "--sign", "k", "--verify", "pkg"},
     status_usage,
     "--force goes with sealing only, not with --verify"},
};

// Quotes each word, so that an argument with a space shows as one: '--compatible' 'a b'.
void PrintTo(const option_case &c, std::ostream *os)
{
    *os << "pkg-seal";
    for (const std::string &a : c.args)
        *os << " '" << a << "'";
}

class OptionsTest : public ::testing::TestWithParam<option_case> {};

TEST_P(OptionsTest, ParsesAsTheRulesSay)
{
    const option_case &c = GetParam();
    // Takes the place of argv[0], which the rows leave out.
    std::vector<std::string> words{"pkg-seal"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    // Holds pointers into the strings of words, so words must be filled before the first one is
    // taken: a later insert could move the strings. The pointers are to writable characters, as
    // the argv of main has them.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(&w[0]);
    // The null that ends an argv is not counted in argc, which is why words.size() is passed below
    // and not argv.size(). For the row "--key" that is argc 2 with three pointers.
    argv.push_back(nullptr);
    settings s;
    // Capture spans the call to parse() alone. Both streams are taken back before the first check,
    // so that gtest's own failure messages are not swallowed.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::optional<int> status = parse(static_cast<int>(words.size()), argv.data(), s);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // An empty optional equals only another empty one, so a run that goes on is not mistaken for
    // one that ends with a status, whatever its number.
    EXPECT_EQ(status, c.status);
    // For "--key" the whole text is "pkg-seal: --key needs an argument; see pkg-seal --help" and a
    // newline. A row without a mistake demands silence, which covers --help and --version too.
    EXPECT_EQ(err, c.mistake.empty() ? "" : "pkg-seal: " + c.mistake + "; see pkg-seal --help\n");
    // Only --help and --version print on standard output.
    EXPECT_EQ(out.empty(), c.status != status_done);
}

INSTANTIATE_TEST_SUITE_P(Lines, OptionsTest, ::testing::ValuesIn(option_cases));

// Options stand before the directory and in no special order, and the values carry trailing
// slashes: "o//" must arrive as "o" and "pkg/" as "pkg".
TEST(Options, GoesOnWithWhatWasAsked)
{
    std::vector<std::string> words{"pkg-seal",     "--open", "o//",   "--pubkey", "k",
                                   "--no-trailer", "--key",  "a.key", "pkg/"};
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    settings s;
    // Fatal, because the settings are worth checking only when parse() lets the run go on.
    ASSERT_EQ(parse(static_cast<int>(words.size()), argv.data(), s), std::nullopt);
    EXPECT_EQ(s.mode, run_mode::open);
    EXPECT_EQ(s.out, "o");
    EXPECT_EQ(s.staging, "pkg");
    // Compares the characters; EXPECT_EQ on C strings would compare addresses.
    EXPECT_STREQ(s.pubkey, "k");
    EXPECT_STREQ(s.key_file, "a.key");
    EXPECT_FALSE(s.trailer);
    // An option that was not given leaves its pointer null, which tells it apart from an empty
    // value.
    EXPECT_EQ(s.flash, nullptr);
}

} // namespace
