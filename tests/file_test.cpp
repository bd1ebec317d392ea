/*
 * Checks how load_file and store_file behave on real files in the fixture's temporary directory:
 * the result, the exact message and what is left on disk. Loads go through one helper, which runs
 * them under capture and checks the out-parameters after success and failure alike. Failures come
 * from real conditions, such as a link, a FIFO or a lowered file size limit, except for the
 * allocation failure, which is injected. Settings that affect the whole process are put back
 * before the results are checked.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "package/package.hpp"
#include "test_support.hpp"

namespace {

class FileTest : public temp_dir_test {};

// The contents are copied out before the buffer is freed, so callers get a string and never own
// what load_file allocated.
captured load(const std::string &path, std::string *bytes = nullptr)
{
    return capture([&] {
        unsigned char *data = nullptr;
        // Starts at -1, so the 0 expected after a failure must have been written by load_file.
        int len = -1;
        struct stat st;
        const int r = load_file(path.c_str(), &data, &len, &st);
        if (r == 0) {
            EXPECT_NE(data, nullptr);
            if (bytes)
                bytes->assign(reinterpret_cast<char *>(data), len);
        } else {
            EXPECT_EQ(data, nullptr);
            EXPECT_EQ(len, 0);
        }
        std::free(data);
        return r;
    });
}

TEST_F(FileTest, LoadsWholeFilesEmptyOnesToo)
{
    for (const std::string &content : {std::string(), std::string("x"), std::string(70000, 'q')}) {
        write_file(path("f"), content);
        // Tells an empty file that was loaded from a load that never filled the string.
        std::string got = "unset";
        const auto c = load(path("f"), &got);
        EXPECT_EQ(c.result, 0);
        EXPECT_EQ(c.out, "");
        EXPECT_EQ(got, content);
    }
}

TEST_F(FileTest, LoadRefusals)
{
    write_file(path("plain"), "data");
    ASSERT_EQ(symlink(path("plain").c_str(), path("link").c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
    // A file of 2 GiB without taking the space.
    const int fd = open(path("big").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    // 0x80000000 is 2147483648, one more than the largest 32-bit int, and load_file reports the
    // length through an int.
    ASSERT_EQ(ftruncate(fd, 0x80000000LL), 0);
    close(fd);

    // The link leads to a readable file, so ELOOP shows that the link itself is refused, not its
    // target. The FIFO has no writer: an ordinary blocking open for reading would hang here
    // instead of returning a refusal.
    const struct {
        std::string path;
        std::string out;
    } cases[] = {
        {path("missing"), "Open file fail " + path("missing") + " " + errno_text(ENOENT)},
        {path("link"), "Open file fail " + path("link") + " " + errno_text(ELOOP)},
        {path("fifo"), "Not a regular file: " + path("fifo") + "\n"},
        {path("dir"), "Not a regular file: " + path("dir") + "\n"},
        {"/dev/null", "Not a regular file: /dev/null\n"},
        {path("big"), "get file size fail " + errno_text(EFBIG)},
    };
    for (const auto &c : cases) {
        const auto got = load(c.path);
        EXPECT_EQ(got.result, -1) << c.path;
        EXPECT_EQ(got.out, c.out);
    }
    struct stat st;
    ASSERT_EQ(stat(path("big").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0x80000000LL);
    EXPECT_EQ(read_file(path("plain")), "data");
}

TEST_F(FileTest, InvalidArguments)
{
    unsigned char *data;
    int len;
    struct stat st;
    // This path does not exist, so a load that got past the argument check would print an open
    // failure instead of the message expected below.
    const char *p = "/nonexistent";
    const captured cases[] = {
        capture([&] { return load_file(nullptr, &data, &len, &st); }),
        capture([&] { return load_file(p, nullptr, &len, &st); }),
        capture([&] { return load_file(p, &data, nullptr, &st); }),
        capture([&] { return store_file(nullptr, data, 1); }),
        capture([&] { return store_file(p, nullptr, 1); }),
        capture([&] { return store_file(p, reinterpret_cast<const unsigned char *>("x"), 0); }),
        capture([&] { return store_file(p, reinterpret_cast<const unsigned char *>("x"), -5); }),
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.result, -1);
        EXPECT_EQ(c.out, "Invalid input parameters\n");
    }
}

TEST_F(FileTest, LoadAllocationFailure)
{
    write_file(path("f"), "abc");
    fail_nth_allocation(1);
    const auto c = load(path("f"));
    fail_nth_allocation(0);
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "Insufficient memory\n");
}

TEST_F(FileTest, StoreCreatesAndTruncates)
{
    const auto *d = reinterpret_cast<const unsigned char *>("new");
    write_file(path("f"), "much longer old content");
    // The old content is longer on purpose: without truncation the file would read "newh longer
    // old content".
    EXPECT_EQ(store_file(path("f").c_str(), d, 3), 0);
    EXPECT_EQ(read_file(path("f")), "new");
    // Only 2 of the 3 bytes are asked for, so the length decides what is stored, not the string's
    // end.
    EXPECT_EQ(store_file(path("fresh").c_str(), d, 2), 0);
    EXPECT_EQ(read_file(path("fresh")), "ne");
}

TEST_F(FileTest, StoreFailures)
{
    const std::string data(64 * 1024, 'z');
    const auto *d = reinterpret_cast<const unsigned char *>(data.data());
    write_file(path("target"), "old");
    ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);

    auto c = capture([&] { return store_file(path("no/such/dir").c_str(), d, 5); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "Open file fail " + path("no/such/dir") + " " + errno_text(ENOENT));

    c = capture([&] { return store_file(path("link").c_str(), d, 5); });
    EXPECT_EQ(c.result, -1);
    // The target keeps its content, so the refused store neither wrote through the link nor
    // truncated what it points to.
    EXPECT_EQ(read_file(path("target")), "old");

    // A write that runs into the file size limit, as into a full disk.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit small = old;
    // Only the soft limit is lowered, so it can be raised again without privileges. The 65536
    // bytes cannot fit in 4096, and with SIGXFSZ ignored the write fails with EFBIG instead of the
    // signal ending the test process.
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    c = capture([&] { return store_file(path("big").c_str(), d, static_cast<int>(data.size())); });
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "fwrite fail " + errno_text(EFBIG));
}

} // namespace
