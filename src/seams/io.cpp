/*
 * Passes each call straight to the system call behind it, so short counts, -1 and errno reach the
 * caller as they are.
 */
#include "seams/io.hpp"

#include <sys/stat.h>
#include <unistd.h>

ssize_t pkg_pread(int fd, void *data, size_t length, off_t offset)
{
    return pread(fd, data, length, offset);
}

ssize_t pkg_pwrite(int fd, const void *data, size_t length, off_t offset)
{
    return pwrite(fd, data, length, offset);
}

int pkg_ftruncate(int fd, off_t length)
{
    return ftruncate(fd, length);
}

int pkg_fchmod(int fd, mode_t mode)
{
    return fchmod(fd, mode);
}
