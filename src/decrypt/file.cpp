/*
 * Opens a regular file for reading and writing, on the condition that it is still the inode an
 * earlier look saw, and turns each failure into one printed line and -1.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/handles.hpp"
#include "base/output.hpp"
#include "base/walk.hpp"
#include "decrypt/file_io.hpp"

namespace {

void print_open_failure(const char *path, int saved_errno)
{
    to_stdout("Open file fail %s (%d:%s)\n", path, saved_errno, std::strerror(saved_errno));
}

} // namespace

// The caller owns the returned descriptor; on -1 the reason has already been printed, so callers
// add no message of their own.
int open_seen_file(int dirfd, const char *name, const struct stat &seen, const char *path,
                   struct stat *status)
{
    walk_fault fault = walk_fault::cannot_open;
    const int fd = open_seen_inode(dirfd, name, seen, walk_open::read_write, *status, fault);
    if (fd >= 0)
        return fd;
    const int err = errno;
    if (fault == walk_fault::cannot_look)
        to_stdout("Unable to stat file: %s\n", path);
    else if (fault == walk_fault::changed)
        to_stdout("Changed while being opened, left alone: %s\n", path);
    else
        print_open_failure(path, err);
    return -1;
}

int open_regular_fd(const char *path, struct stat *status)
{
    struct stat seen;
    if (fstatat(AT_FDCWD, path, &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        print_open_failure(path, err);
        return -1;
    }
    // The look does not follow a final link, so a symbolic link ends here even when its target is
    // a regular file.
    if (!S_ISREG(seen.st_mode)) {
        to_stdout("Not a regular file: %s\n", path);
        return -1;
    }
    // Passing seen on means a path swapped since the look is refused as changed.
    return open_seen_file(AT_FDCWD, path, seen, path, status);
}
