#include "package/private_file.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int open_flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
// Enough for a name that a race keeps replacing; then the caller hears why.
constexpr int attempts = 4;
constexpr int aside_names = 100;

bool is_private(const struct stat &status)
{
    return S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
           (status.st_mode & 07777) == 0600 && status.st_nlink == 1;
}

// Removing a tree would be a walk of its own: a directory is renamed.
int set_aside(const char *path, const struct stat &status)
{
    if (!S_ISDIR(status.st_mode))
        return unlink(path) == 0 || errno == ENOENT ? 0 : -1;
    char aside[PATH_MAX];
    for (int n = 0; n < aside_names; ++n) {
        const int length = std::snprintf(aside, sizeof aside, "%s.aside.%d", path, n);
        if (length < 0 || static_cast<size_t>(length) >= sizeof aside) {
            errno = ENAMETOOLONG;
            return -1;
        }
        if (rename(path, aside) == 0)
            return 0;
        if (errno != EEXIST && errno != ENOTEMPTY && errno != ENOTDIR && errno != EISDIR)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

} // namespace

int open_private_file(const char *path)
{
    int err = EAGAIN;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        struct stat found;
        int fd;
        if (lstat(path, &found) == 0) {
            if (!is_private(found)) {
                if (set_aside(path, found) != 0)
                    return -1;
                continue;
            }
            fd = open(path, open_flags);
        } else if (errno == ENOENT) {
            // Made here, so nothing that appeared meanwhile is opened; 0600
            // from the start whatever the umask, or a run looking at it
            // meanwhile would set it aside.
            const mode_t umask_before = umask(077);
            fd = open(path, open_flags | O_CREAT | O_EXCL, 0600);
            const int err_open = errno;
            umask(umask_before);
            errno = err_open;
        } else {
            return -1;
        }
        if (fd < 0) {
            err = errno;
            // Replaced between the look and the open: look again.
            if (err == ENOENT || err == EEXIST || err == ELOOP)
                continue;
            errno = err;
            return -1;
        }
        struct stat opened;
        if (fstat(fd, &opened) != 0) {
            err = errno;
            close(fd);
            errno = err;
            return -1;
        }
        if (is_private(opened))
            return fd;
        close(fd);
        err = EEXIST;
    }
    errno = err;
    return -1;
}
