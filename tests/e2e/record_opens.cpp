// Test-only preload: appends one line for every open of the process to the
// file named by PKG_OPEN_LOG, "<access> <full path>", where access is path
// (O_PATH), read, write or readwrite. Opens relative to a directory
// descriptor are logged with that directory's path in front, and a reopening
// through /proc/self/fd with the path of the file it reaches. An open that
// reached a device node or a FIFO adds "special <full path>".
//
// With PKG_SWAP_LOOKED, PKG_SWAP_FROM and PKG_SWAP_TO set, the first look
// (fstatat) at an entry named PKG_SWAP_LOOKED, or the PKG_SWAP_AT-th, is
// followed by renaming PKG_SWAP_FROM over PKG_SWAP_TO: the race of a name
// swapped between being looked at and being opened, won every time.
#undef _FILE_OFFSET_BITS // open and open64 must stay two symbols here
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int log_fd = -1;

using openat_fn = int (*)(int, const char *, int, ...);

openat_fn real_openat()
{
    static openat_fn real = nullptr;
    if (real == nullptr)
        real = reinterpret_cast<openat_fn>(dlsym(RTLD_NEXT, "openat"));
    return real;
}

// The processes that pkg-unpack starts are not recorded.
__attribute__((constructor)) void open_log()
{
    const char *name = std::getenv("PKG_OPEN_LOG");
    if (name != nullptr)
        log_fd = real_openat()(AT_FDCWD, name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    unsetenv("LD_PRELOAD");
}

void record_as(int dirfd, const char *path, const char *access)
{
    if (log_fd < 0 || path == nullptr)
        return;
    const int saved = errno;
    char dir[4096] = "";
    if (path[0] != '/') {
        char link[64];
        if (dirfd == AT_FDCWD)
            std::snprintf(link, sizeof link, "/proc/self/cwd");
        else
            std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        const ssize_t n = readlink(link, dir, sizeof dir - 2);
        if (n > 0) {
            dir[n] = '/';
            dir[n + 1] = '\0';
        }
    }
    // A file reopened through its descriptor is logged as the file itself.
    char target[4096];
    if (std::strncmp(path, "/proc/self/fd/", 14) == 0) {
        const ssize_t n = readlink(path, target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            path = target;
        }
    }
    char line[8192];
    const int n = std::snprintf(line, sizeof line, "%s %s%s\n", access, dir, path);
    if (n > 0)
        write(log_fd, line, static_cast<std::size_t>(n) < sizeof line ? n : sizeof line - 1);
    errno = saved;
}

void record(int dirfd, const char *path, int flags)
{
    record_as(dirfd, path,
              (flags & O_PATH) != 0             ? "path"
              : (flags & O_ACCMODE) == O_RDWR   ? "readwrite"
              : (flags & O_ACCMODE) == O_WRONLY ? "write"
                                                : "read");
}

// Called with what the real open returned.
int opened(int fd, int dirfd, const char *path)
{
    struct stat status;
    const int saved = errno;
    if (fd >= 0 && fstat(fd, &status) == 0 &&
        (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode) || S_ISFIFO(status.st_mode)))
        record_as(dirfd, path, "special");
    errno = saved;
    return fd;
}

mode_t mode_of(int flags, va_list args)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

void swap_after_look(const char *path)
{
    static bool done = false;
    static long looks = 0;
    const char *looked = std::getenv("PKG_SWAP_LOOKED");
    const char *from = std::getenv("PKG_SWAP_FROM");
    const char *to = std::getenv("PKG_SWAP_TO");
    const char *at = std::getenv("PKG_SWAP_AT");
    if (done || looked == nullptr || from == nullptr || to == nullptr || path == nullptr ||
        std::strcmp(path, looked) != 0)
        return;
    if (++looks < (at == nullptr ? 1 : std::strtol(at, nullptr, 10)))
        return;
    done = true;
    const int saved = errno;
    rename(from, to);
    errno = saved;
}

template <typename Stat>
int look_then_swap(const char *name, int dirfd, const char *path, Stat *status, int flags)
{
    using fstatat_fn = int (*)(int, const char *, Stat *, int);
    const auto real = reinterpret_cast<fstatat_fn>(dlsym(RTLD_NEXT, name));
    const int result = real(dirfd, path, status, flags);
    swap_after_look(path);
    return result;
}

} // namespace

extern "C" {

int fstatat(int dirfd, const char *path, struct stat *status, int flags)
{
    return look_then_swap("fstatat", dirfd, path, status, flags);
}

int fstatat64(int dirfd, const char *path, struct stat64 *status, int flags)
{
    return look_then_swap("fstatat64", dirfd, path, status, flags);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    record(dirfd, path, flags);
    return opened(real_openat()(dirfd, path, flags, mode), dirfd, path);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    record(dirfd, path, flags);
    return opened(real_openat()(dirfd, path, flags | O_LARGEFILE, mode), dirfd, path);
}

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    record(AT_FDCWD, path, flags);
    return opened(real_openat()(AT_FDCWD, path, flags, mode), AT_FDCWD, path);
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    record(AT_FDCWD, path, flags);
    return opened(real_openat()(AT_FDCWD, path, flags | O_LARGEFILE, mode), AT_FDCWD, path);
}

// The fortified forms, should the program be built with _FORTIFY_SOURCE.
int __open_2(const char *path, int flags)
{
    record(AT_FDCWD, path, flags);
    return opened(real_openat()(AT_FDCWD, path, flags, 0), AT_FDCWD, path);
}

int __open64_2(const char *path, int flags)
{
    record(AT_FDCWD, path, flags);
    return opened(real_openat()(AT_FDCWD, path, flags | O_LARGEFILE, 0), AT_FDCWD, path);
}

int __openat_2(int dirfd, const char *path, int flags)
{
    record(dirfd, path, flags);
    return opened(real_openat()(dirfd, path, flags, 0), dirfd, path);
}

int __openat64_2(int dirfd, const char *path, int flags)
{
    record(dirfd, path, flags);
    return opened(real_openat()(dirfd, path, flags | O_LARGEFILE, 0), dirfd, path);
}

} // extern "C"
