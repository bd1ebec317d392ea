// Test-only preload: the race of a directory swapped for a link between
// pkg-seal's look at it and its use, won every time. pkg-seal looks at an
// entry by its name, relative to a directory descriptor (fstatat, openat);
// right after the look numbered PKG_SWAP_AT (from 0) at the name
// PKG_SWAP_NAME (alone, or at the end of a whole path: lstat, open), PKG_SWAP_A and PKG_SWAP_B are
// exchanged (renameat2 RENAME_EXCHANGE) by a child process running as PKG_SWAP_UID: the other user
// who can write into the tree. Without PKG_SWAP_AT it only counts the looks, and writes their
// number to PKG_SWAP_COUNT at exit.
#undef _FILE_OFFSET_BITS // fstatat and fstatat64 must stay two symbols here
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

long looks = 0;

void exchange()
{
    const char *a = std::getenv("PKG_SWAP_A");
    const char *b = std::getenv("PKG_SWAP_B");
    const char *uid = std::getenv("PKG_SWAP_UID");
    if (a == nullptr || b == nullptr || uid == nullptr)
        return;
    const pid_t child = fork();
    if (child == 0) {
        const auto id = static_cast<uid_t>(std::strtoul(uid, nullptr, 10));
        if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0)
            _exit(1);
        _exit(renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0 ? 0 : 1);
    }
    int status = 0;
    if (child > 0)
        waitpid(child, &status, 0);
    if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        static const char failed[] = "swap_after_look: the exchange failed\n";
        write(2, failed, sizeof failed - 1);
    }
}

void looked(const char *path)
{
    const char *name = std::getenv("PKG_SWAP_NAME");
    if (name == nullptr || path == nullptr)
        return;
    // By its name, or at the end of a whole path.
    const std::size_t length = std::strlen(path);
    const std::size_t name_length = std::strlen(name);
    if (std::strcmp(path, name) != 0 &&
        (length <= name_length || path[length - name_length - 1] != '/' ||
         std::strcmp(path + length - name_length, name) != 0))
        return;
    const int saved = errno;
    const char *at = std::getenv("PKG_SWAP_AT");
    if (at != nullptr && std::strtol(at, nullptr, 10) == looks)
        exchange();
    looks++;
    errno = saved;
}

__attribute__((destructor)) void write_count()
{
    const char *count = std::getenv("PKG_SWAP_COUNT");
    if (count == nullptr)
        return;
    FILE *out = std::fopen(count, "we");
    if (out != nullptr) {
        std::fprintf(out, "%ld\n", looks);
        std::fclose(out);
    }
}

template <typename fn> fn next(const char *name)
{
    return reinterpret_cast<fn>(dlsym(RTLD_NEXT, name));
}

mode_t mode_of(int flags, va_list args)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

} // namespace

extern "C" {

int fstatat(int dir, const char *path, struct stat *status, int flags)
{
    const int result =
        next<int (*)(int, const char *, struct stat *, int)>("fstatat")(dir, path, status, flags);
    looked(path);
    return result;
}

int fstatat64(int dir, const char *path, struct stat64 *status, int flags)
{
    const int result = next<int (*)(int, const char *, struct stat64 *, int)>("fstatat64")(
        dir, path, status, flags);
    looked(path);
    return result;
}

int openat(int dir, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    const int result = next<int (*)(int, const char *, int, ...)>("openat")(dir, path, flags, mode);
    looked(path);
    return result;
}

int openat64(int dir, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    const int result =
        next<int (*)(int, const char *, int, ...)>("openat64")(dir, path, flags, mode);
    looked(path);
    return result;
}

// Whole paths: what a walk by path would call.
int lstat(const char *path, struct stat *status)
{
    const int result = next<int (*)(const char *, struct stat *)>("lstat")(path, status);
    looked(path);
    return result;
}

int lstat64(const char *path, struct stat64 *status)
{
    const int result = next<int (*)(const char *, struct stat64 *)>("lstat64")(path, status);
    looked(path);
    return result;
}

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    const int result = next<int (*)(const char *, int, ...)>("open")(path, flags, mode);
    looked(path);
    return result;
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    const int result = next<int (*)(const char *, int, ...)>("open64")(path, flags, mode);
    looked(path);
    return result;
}

} // extern "C"
