/*
 * Checks how an error gathers context: one helper rejects a character, and its caller puts a
 * phrase before the text and passes the fault on with its path unchanged.
 */
#include <cerrno>
#include <gtest/gtest.h>

#include "base/error.hpp"

namespace {

expected<int> parse_digit(char c)
{
    if (c < '0' || c > '9')
        return errno_error(EINVAL, "not a digit", std::string(1, c));
    return c - '0';
}

expected<void> check_digit(char c)
{
    auto d = parse_digit(c);
    if (!d)
        return std::move(d.fault().within("the digit"));
    return {};
}

} // namespace

TEST(Error, ContextGoesInFrontOnTheWayUp)
{
    EXPECT_EQ(*parse_digit('7'), 7);
    EXPECT_TRUE(check_digit('7').ok());
    const expected<void> bad = check_digit('x');
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.fault().path, "x");
    EXPECT_EQ(bad.fault().text, "the digit: not a digit");
    EXPECT_EQ(bad.fault().describe(), "the digit: not a digit: Invalid argument");
    // With no text of its own, the context stands alone, without a separator.
    error bare;
    EXPECT_EQ(bare.within("outer").describe(), "outer");
}
