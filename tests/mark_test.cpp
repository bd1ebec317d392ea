/*
 * Checks when a file counts as decrypted by its mark, an extended attribute set through an open
 * descriptor. The fixture writes a ten-byte file, opens it, and skips the tests where trusted.*
 * attributes cannot be set. One test shows the mark outliving a mode change but not a write or a
 * truncation, and the other stores near copies of a genuine value. Each check passes a fresh
 * fstat, because the mark is judged against the file's present status.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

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
    struct stat now() const
    {
        struct stat status {};
        EXPECT_EQ(fstat(fd_, &status), 0);
        return status;
    }
    int fd_ = -1;
};

TEST_F(MarkTest, HoldsUntilTheFileIsWrittenAgain)
{
    EXPECT_FALSE(has_decrypted_mark(fd_, now()));
    set_decrypted_mark(fd_);
    EXPECT_TRUE(has_decrypted_mark(fd_, now()));
    // Mode changes and further attributes leave it standing.
    ASSERT_EQ(fchmod(fd_, 04750), 0);
    EXPECT_TRUE(has_decrypted_mark(fd_, now()));

    // Written in place since, even to the same size: no longer marked.
    struct timespec pause = {0, 2000000};
    // Lets the clock move on from the marking. The one-byte write below leaves the size at 10, so
    // size cannot give it away.
    nanosleep(&pause, nullptr);
    ASSERT_EQ(pwrite(fd_, "x", 1, 0), 1);
    EXPECT_FALSE(has_decrypted_mark(fd_, now()));
    set_decrypted_mark(fd_);
    ASSERT_EQ(ftruncate(fd_, 32), 0);
    EXPECT_FALSE(has_decrypted_mark(fd_, now()));
}

TEST_F(MarkTest, ForeignValuesAreNoMark)
{
    set_decrypted_mark(fd_);
    char good[64] = {};
    const ssize_t n = fgetxattr(fd_, decrypted_mark_name, good, sizeof good - 1);
    ASSERT_GT(n, 0);
    const std::string value(good, n);
    // The value must match exactly: nothing added, not even a NUL, and nothing missing.
    const std::string cases[] = {
        value + "\n", "0" + value, value + std::string(1, '\0'), value.substr(0, value.size() - 1),
        "",           "10"};
    for (const auto &c : cases) {
        ASSERT_EQ(fsetxattr(fd_, decrypted_mark_name, c.data(), c.size(), 0), 0);
        EXPECT_FALSE(has_decrypted_mark(fd_, now())) << c;
    }
}

} // namespace
