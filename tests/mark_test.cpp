#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "package/handles.hpp"
#include "package/mark.hpp"
#include "test_support.hpp"

namespace {

class MarkTest : public temp_dir_test {
  protected:
    void SetUp() override
    {
        temp_dir_test::SetUp();
        write_file(path("f"), "0123456789");
        fd_ = open(path("f").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd_, 0);
        if (fsetxattr(fd_, "trusted.pkg-unpack.probe", "1", 1, 0) != 0)
            GTEST_SKIP() << "no trusted.* attributes here: " << std::strerror(errno);
    }
    void TearDown() override
    {
        if (fd_ >= 0)
            close(fd_);
        temp_dir_test::TearDown();
    }
    int fd_ = -1;
};

TEST_F(MarkTest, MatchesOnlyTheLengthItWasSetFor)
{
    EXPECT_FALSE(has_decrypted_mark(fd_, 10));
    set_decrypted_mark(fd_, 10);
    EXPECT_TRUE(has_decrypted_mark(fd_, 10));
    // Rewritten in place since: a sealed file is always longer than its plaintext.
    EXPECT_FALSE(has_decrypted_mark(fd_, 32));
    EXPECT_FALSE(has_decrypted_mark(fd_, 1));
}

TEST_F(MarkTest, ForeignValuesAreNoMark)
{
    struct {
        const char *value;
        std::size_t length;
    } const cases[] = {{"10\n", 3}, {"010", 3}, {"10\0", 3}, {"1", 1}, {"", 0}, {"x10", 3}};
    for (const auto &c : cases) {
        ASSERT_EQ(fsetxattr(fd_, decrypted_mark_name, c.value, c.length, 0), 0);
        EXPECT_FALSE(has_decrypted_mark(fd_, 10)) << c.value;
    }
}

} // namespace
