#include "package/mark.hpp"

#include <cstdio>
#include <cstring>
#include <sys/xattr.h>

namespace {

// Room for a size and a time in decimal, and the NUL.
constexpr int mark_buffer_size = 64;

int format_mark(char (&value)[mark_buffer_size], const struct stat &status)
{
    return std::snprintf(
        value, sizeof value, "%lld %lld.%09ld", static_cast<long long>(status.st_size),
        static_cast<long long>(status.st_mtim.tv_sec), static_cast<long>(status.st_mtim.tv_nsec));
}

} // namespace

bool has_decrypted_mark(int fd, const struct stat &status)
{
    char value[mark_buffer_size];
    const ssize_t n = fgetxattr(fd, decrypted_mark_name, value, sizeof value);
    if (n <= 0)
        return false;
    char expected[mark_buffer_size];
    const int length = format_mark(expected, status);
    return n == length && std::memcmp(value, expected, length) == 0;
}

void set_decrypted_mark(int fd)
{
    // The time the last write left, which the mode and the mark do not change.
    struct stat status;
    if (fstat(fd, &status) != 0)
        return;
    char value[mark_buffer_size];
    const int n = format_mark(value, status);
    if (fsetxattr(fd, decrypted_mark_name, value, n, 0) != 0) {
        // Not examined: unmarked, the file is as every file was before marks.
    }
}
