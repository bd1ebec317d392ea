#include "package/private_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "package/state_dir.hpp"

namespace {

constexpr int open_flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
// Enough for a name that a race keeps replacing; then the caller hears why.
constexpr int attempts = 4;

bool is_own(const struct stat &status)
{
    return S_ISREG(status.st_mode) && status.st_uid == geteuid();
}

} // namespace

int open_private_file(int dir_fd, const char *name)
{
    int err = EAGAIN;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        struct stat found;
        int fd;
        if (fstatat(dir_fd, name, &found, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!is_own(found)) {
                if (remove_whole(dir_fd, name) != 0)
                    return -1;
                continue;
            }
            fd = openat(dir_fd, name, open_flags);
        } else if (errno == ENOENT) {
            fd = openat(dir_fd, name, open_flags | O_CREAT | O_EXCL, 0600);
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
        if (is_own(opened)) {
            // 0600 whatever the umask was, or whoever left it otherwise.
            if ((opened.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0) {
            }
            return fd;
        }
        close(fd);
        err = EEXIST;
    }
    errno = err;
    return -1;
}
