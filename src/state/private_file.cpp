#include "state/private_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "base/fd.hpp"
#include "state/state_dir.hpp"

namespace {

constexpr int open_flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
// Enough for a name that a race keeps replacing; then the caller hears why.
constexpr int attempts = 4;

// NAME, a regular file of the run's own with more names, removed once it is
// locked, so that a run holding it is never run beside. The lock stays with
// HELD until the caller has its new file.
int remove_unless_held(int dir_fd, const char *name, const struct stat &found, unique_fd *held)
{
    unique_fd fd(openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat opened;
    if (!fd.valid() || fstat(fd.get(), &opened) != 0)
        return errno == ENOENT ? 0 : -1;
    if (!same_inode(opened, found))
        return 0;
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return -1;
    if (unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT)
        return -1;
    *held = std::move(fd);
    return 0;
}

} // namespace

bool is_private_file(const struct stat &status)
{
    return S_ISREG(status.st_mode) && status.st_uid == geteuid() && status.st_nlink == 1;
}

int open_private_file(int dir_fd, const char *name)
{
    int err = EAGAIN;
    unique_fd held;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        struct stat found;
        int fd;
        if (fstatat(dir_fd, name, &found, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISREG(found.st_mode) && found.st_uid == geteuid() && found.st_nlink != 1) {
                if (remove_unless_held(dir_fd, name, found, &held) != 0)
                    return -1;
                continue;
            }
            if (!is_private_file(found)) {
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
        if (is_private_file(opened)) {
            // 0600 whatever the umask was, or whoever left it otherwise;
            // root may always, and the directory keeps others out anyway.
            if ((opened.st_mode & 07777) != 0600)
                static_cast<void>(fchmod(fd, 0600));
            return fd;
        }
        close(fd);
        err = EEXIST;
    }
    errno = err;
    return -1;
}

int keep_private_file(int dir_fd, const char *name)
{
    struct stat found;
    if (fstatat(dir_fd, name, &found, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (!is_private_file(found)) {
        errno = S_ISREG(found.st_mode) && found.st_uid == geteuid() ? EMLINK : EPERM;
        return -1;
    }
    if ((found.st_mode & 07777) == 0600)
        return 0;
    const unique_fd fd(
        openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat opened;
    if (!fd.valid() || fstat(fd.get(), &opened) != 0)
        return -1;
    if (!same_inode(opened, found) || !is_private_file(opened)) {
        errno = EPERM;
        return -1;
    }
    return fchmod(fd.get(), 0600);
}
