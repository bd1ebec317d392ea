#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/io.hpp"
#include "package/file_io.hpp"
#include "package/handles.hpp"
#include "package/io.hpp"

void print_errno_message(const char *format, int saved_errno)
{
    std::printf(format, saved_errno, std::strerror(saved_errno));
}

namespace {

void print_open_failure(const char *path, int saved_errno)
{
    std::printf("Open file fail %s (%d:%s)\n", path, saved_errno, std::strerror(saved_errno));
}

} // namespace

int open_seen_file(int dirfd, const char *name, const struct stat &seen, const char *path,
                   struct stat *status)
{
    // A path descriptor first: opening a name for reading and writing runs a
    // device's driver, and the name may have been swapped for a device since
    // it was looked at. The file itself is opened through this descriptor,
    // only once it has shown to be the regular file that was seen.
    const unique_fd held(openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (held.get() < 0) {
        const int err = errno;
        print_open_failure(path, err);
        return -1;
    }
    if (fstat(held.get(), status) != 0) {
        std::printf("Unable to stat file: %s\n", path);
        return -1;
    }
    if (!S_ISREG(status->st_mode) || !same_inode(*status, seen)) {
        std::printf("Changed while being opened, left alone: %s\n", path);
        return -1;
    }
    char through[32];
    std::snprintf(through, sizeof through, "/proc/self/fd/%d", held.get());
    int fd = open(through, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // No /proc: by name again, and the inode compared afterwards.
        fd = openat(dirfd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat opened;
        if (fd >= 0 && (fstat(fd, &opened) != 0 || !same_inode(opened, seen))) {
            std::printf("Changed while being opened, left alone: %s\n", path);
            close(fd);
            return -1;
        }
    }
    if (fd < 0) {
        const int err = errno;
        print_open_failure(path, err);
        return -1;
    }
    return fd;
}

int open_regular_fd(const char *path, struct stat *status)
{
    struct stat seen;
    if (fstatat(AT_FDCWD, path, &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        print_open_failure(path, err);
        return -1;
    }
    if (!S_ISREG(seen.st_mode)) {
        std::printf("Not a regular file: %s\n", path);
        return -1;
    }
    return open_seen_file(AT_FDCWD, path, seen, path, status);
}

long read_at(int fd, unsigned char *data, long length, off_t offset)
{
    return read_full_at(fd, data, length, offset, pkg_pread);
}

int write_at(int fd, const unsigned char *data, long length, off_t offset, long *written)
{
    return write_full_at(fd, data, length, offset, written, pkg_pwrite);
}
