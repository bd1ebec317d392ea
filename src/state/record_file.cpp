/*
 * Opens a record file and judges it by its descriptor, not its name, and fills a range with zeros
 * in bounded writes.
 */
#include "state/record_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/io.hpp"

namespace {

bool own_private_file(const struct stat &s)
{
    // Any group or other permission bit disqualifies the file: 0600 passes, 0640 does not.
    return S_ISREG(s.st_mode) && s.st_uid == geteuid() && (s.st_mode & 077) == 0;
}

} // namespace

int open_record_file(int dir, const char *name, int flags)
{
    // O_NONBLOCK keeps a FIFO under the name from stalling the open before fstat can reject it.
    const int fd = openat(dir, name, O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags, 0600);
    if (fd < 0)
        return -1;
    struct stat s;
    if (fstat(fd, &s) != 0 || !own_private_file(s)) {
        close(fd);
        // Not the run's own: out of the way, so that the name can be made anew.
        if ((flags & O_ACCMODE) != O_RDONLY)
            static_cast<void>(unlinkat(dir, name, 0));
        // Set last, since close and unlinkat may change errno.
        errno = EPERM;
        return -1;
    }
    return fd;
}

int write_zeros(int fd, off_t at, long long length)
{
    static const unsigned char zeros[65536] = {};
    while (length > 0) {
        // A length of 150000 goes out as 65536, 65536 and 18928.
        const long n = length < static_cast<long long>(sizeof zeros)
                           ? static_cast<long>(length)
                           : static_cast<long>(sizeof zeros);
        if (write_full_at(fd, zeros, n, at) != 0)
            return -1;
        at += n;
        length -= n;
    }
    return 0;
}
