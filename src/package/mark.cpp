#include "package/mark.hpp"

#include <cstdio>
#include <cstring>
#include <sys/xattr.h>

namespace {

// Room for any off_t in decimal and its NUL.
constexpr int mark_buffer_size = 24;

} // namespace

bool has_decrypted_mark(int fd, off_t size)
{
    char value[mark_buffer_size];
    const ssize_t n = fgetxattr(fd, decrypted_mark_name, value, sizeof value - 1);
    if (n <= 0)
        return false;
    char expected[mark_buffer_size];
    const int length =
        std::snprintf(expected, sizeof expected, "%lld", static_cast<long long>(size));
    return n == length && std::memcmp(value, expected, length) == 0;
}

void set_decrypted_mark(int fd, off_t size)
{
    char value[mark_buffer_size];
    const int n = std::snprintf(value, sizeof value, "%lld", static_cast<long long>(size));
    if (fsetxattr(fd, decrypted_mark_name, value, n, 0) != 0) {
        // Not examined: unmarked, the file is as every file was before marks.
    }
}
