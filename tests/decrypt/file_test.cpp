/*
 * Tests the two ways of opening a file: open_regular_fd() takes a path, open_seen_file() a name in
 * an open directory plus the status seen earlier. Each call runs inside capture(), so a test can
 * compare the result and the exact messages together. A refusal is -1 with one message; a success
 * is a silent descriptor that the test must close.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "decrypt/file_io.hpp"
#include "test_support.hpp"

namespace {

class FileTest : public temp_dir_test {};

// What a path names is looked at first; only a regular file is opened.
TEST_F(FileTest, OpenRegularRefusals)
{
    // This file is also the parent in "plain/below", which is what makes that case fail with
    // ENOTDIR rather than ENOENT.
    write_file(path("plain"), "data");
    ASSERT_EQ(symlink(path("plain").c_str(), path("link").c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
    const struct {
        std::string path;
        std::string out;
    } cases[] = {
        {path("missing"), "Open file fail " + path("missing") + " " + errno_text(ENOENT)},
        {path("plain/below"), "Open file fail " + path("plain/below") + " " + errno_text(ENOTDIR)},
        {path("link"), "Not a regular file: " + path("link") + "\n"},
        {path("fifo"), "Not a regular file: " + path("fifo") + "\n"},
        {path("dir"), "Not a regular file: " + path("dir") + "\n"},
        {"/dev/null", "Not a regular file: /dev/null\n"},
    };
    for (const auto &c : cases) {
        struct stat st;
        const auto got = capture([&] { return open_regular_fd(c.path.c_str(), &st); });
        EXPECT_EQ(got.result, -1) << c.path;
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.err, "") << c.path;
    }
    EXPECT_EQ(read_file(path("plain")), "data");
}

TEST_F(FileTest, OpenRegularGivesADescriptorForReadingAndWriting)
{
    write_file(path("f"), "data", 0640);
    struct stat st {};
    const auto got = capture([&] { return open_regular_fd(path("f").c_str(), &st); });
    ASSERT_GE(got.result, 0);
    const int fd = got.result;
    EXPECT_EQ(got.out, "");
    // The access mode is a field, not a single bit, so it is masked with O_ACCMODE and compared
    // whole.
    EXPECT_EQ(fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDWR | O_NONBLOCK);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(st.st_size, 4);
    // The mask drops the file type bits: 0100640 becomes 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    close(fd);
}

// The entry opened must be the inode that was seen: another file, a link or
// a directory put in its place is left alone.
TEST_F(FileTest, OpenSeenRefusesAnotherInode)
{
    // Both files exist at the same time, so their inode numbers must differ; a number freed by a
    // removal could be reused.
    write_file(path("seen"), "seen");
    write_file(path("other"), "other");
    ASSERT_EQ(symlink(path("seen").c_str(), path("link").c_str()), 0);
    ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
    struct stat seen {};
    ASSERT_EQ(lstat(path("seen").c_str(), &seen), 0);
    const int dirfd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd, 0);
    // "link" leads to the very inode that was seen, so following it would wrongly succeed.
    for (const char *name : {"other", "link", "dir"}) {
        struct stat st;
        // The shown path differs from the name, which proves that the message prints the former.
        const std::string shown = "shown/" + std::string(name);
        const auto got =
            capture([&] { return open_seen_file(dirfd, name, seen, shown.c_str(), &st); });
        EXPECT_EQ(got.result, -1) << name;
        EXPECT_EQ(got.out, "Changed while being opened, left alone: " + shown + "\n");
    }
    struct stat st {};
    const auto got = capture([&] { return open_seen_file(dirfd, "seen", seen, "seen", &st); });
    EXPECT_GE(got.result, 0);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(st.st_ino, seen.st_ino);
    close(got.result);
    // A vanished entry is reported as a failed open with its errno, not as a changed one.
    const auto gone = capture([&] { return open_seen_file(dirfd, "gone", seen, "gone", &st); });
    EXPECT_EQ(gone.result, -1);
    EXPECT_EQ(gone.out, "Open file fail gone " + errno_text(ENOENT));
    close(dirfd);
    EXPECT_EQ(read_file(path("other")), "other");
}

} // namespace
