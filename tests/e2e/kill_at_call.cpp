// Test-only preload: counts every call of a run that changes a file under a
// directory (writes, truncations, renames, unlinks, creations, mode changes)
// and SIGKILLs the process right before or right after the Nth of them, as a
// supervisor's timeout or the OOM killer could at any instant.
//
//   PKG_KILL_UNDER   the directory whose changes count (e.g. /mnt/ramdisk)
//   PKG_KILL_AT      N, from 1; 0 or unset: count only
//   PKG_KILL_SIDE    "before" (the call never happens) or "after" (it has)
//   PKG_KILL_COUNT   a file that receives the number of calls counted when
//                    the process exits
//
// Only the process itself is watched: the preload takes itself out of the
// environment, so the commands the run starts change what they please.
#undef _FILE_OFFSET_BITS
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// Points into the environment rather than at a copy. It is null until read_settings has run, and
// while it is null no call counts.
const char *under = nullptr;
// Compared with a counter that is at least 1 by then, so 0 never matches and the run is only
// counted.
long kill_at = 0;
bool kill_after = false;
const char *count_file = nullptr;
// Numbers the counting calls from 1. It is a plain variable without locking, so the numbering
// supposes that one thread makes the calls.
long calls = 0;

// Runs when the library is loaded. atol turns text that is not a number into 0, which means
// counting only, and a side other than "after" means before. Removing LD_PRELOAD does not unload
// the library from this process.
__attribute__((constructor)) void read_settings()
{
    under = std::getenv("PKG_KILL_UNDER");
    const char *at = std::getenv("PKG_KILL_AT");
    const char *side = std::getenv("PKG_KILL_SIDE");
    kill_at = at != nullptr ? std::atol(at) : 0;
    kill_after = side != nullptr && std::strcmp(side, "after") == 0;
    count_file = std::getenv("PKG_KILL_COUNT");
    unsetenv("LD_PRELOAD");
}

// Runs on a normal exit but not after SIGKILL, so a killed run writes no count. The total has to
// come from a run that was not killed, and N can then go from 1 to that total.
__attribute__((destructor)) void write_count()
{
    if (count_file == nullptr)
        return;
    // Through the real calls: the count file is not under the watched directory.
    FILE *f = std::fopen(count_file, "w");
    if (f != nullptr) {
        std::fprintf(f, "%ld\n", calls);
        std::fclose(f);
    }
}

// Compares text only: symbolic links, ".." and doubled slashes are not resolved. With
// "/mnt/ramdisk" (n = 12), "/mnt/ramdisk/f" matches because path[12] is '/', while "/mnt/ramdisk2"
// does not. The directory itself matches too. The setting must have no trailing slash, or path[n]
// would be the first letter of the file name.
bool is_under(const std::string &path)
{
    if (under == nullptr)
        return false;
    const std::size_t n = std::strlen(under);
    return path.compare(0, n, under) == 0 && (path.size() == n || path[n] == '/');
}

// Asks /proc for the current path of the descriptor. A descriptor that is not open gives an empty
// string, and a pipe or socket gives a name that is no absolute path, so neither matches the
// directory.
std::string fd_path(int fd)
{
    char link[64];
    char target[4096];
    if (fd == AT_FDCWD)
        std::snprintf(link, sizeof link, "/proc/self/cwd");
    else
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0)
        return std::string();
    // readlink adds no terminating null, so the length must come from its result.
    return std::string(target, static_cast<std::size_t>(n));
}

// The path is looked up at each call, so a file renamed while open is judged by its present name.
bool fd_counts(int fd)
{
    return is_under(fd_path(fd));
}

// Follows the rule of the *at calls: an absolute path ignores dirfd, and a relative one starts
// from it, or from the working directory for AT_FDCWD. A null path does not count and is left for
// the real call to deal with.
bool path_counts(int dirfd, const char *path)
{
    if (path == nullptr)
        return false;
    if (path[0] == '/')
        return is_under(path);
    return is_under(fd_path(dirfd) + "/" + path);
}

// Before the call: counts it when it changes the directory, and kills the
// process when it is the Nth and the kill comes first. Returns whether the
// kill comes after it.
bool before(bool counts)
{
    if (!counts)
        return false;
    // Only counting calls advance the number. The increment comes first, so the first such call is
    // number 1.
    if (++calls != kill_at)
        return false;
    // SIGKILL cannot be caught or blocked, so in "before" mode the process ends here and the real
    // call is never made. The true below thus serves the "after" mode.
    if (!kill_after)
        kill(getpid(), SIGKILL);
    return true;
}

// The result is an argument, so the real call has finished before this body starts. With N = 3 and
// "after", the third change is made but the program never sees its result.
template <typename R> R after(bool kill_now, R result)
{
    if (kill_now) {
        // Keeps the real call's errno for the caller in case kill returns.
        const int err = errno;
        kill(getpid(), SIGKILL);
        errno = err;
    }
    return result;
}

// RTLD_NEXT finds the next definition after this library. A plain call by name from a wrapper
// would come back to the wrapper itself. Each wrapper keeps the pointer in a static, so the lookup
// is made once.
template <typename F> F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

// A macro because it declares the mode variable in the wrapper and needs va_start inside the
// variadic function itself. The argument is read only when the flags promise one, as reading an
// absent one is undefined. O_TMPFILE contains the O_DIRECTORY bit, so it is compared as a whole; a
// simple bit test would also match plain directory opens.
#define PASS_MODE(flags, mode)                                                                     \
    mode_t mode = 0;                                                                               \
    if (((flags)&O_CREAT) != 0 || ((flags)&O_TMPFILE) == O_TMPFILE) {                              \
        va_list args;                                                                              \
        va_start(args, flags);                                                                     \
        mode = static_cast<mode_t>(va_arg(args, int));                                             \
        va_end(args);                                                                              \
    }

extern "C" {

// The call is counted before it is made, so a failed, short or zero-length write takes a number
// too. The wrappers below share this pattern: decide and count, make the real call, then perhaps
// kill.
ssize_t write(int fd, const void *data, size_t length)
{
    static const auto call = real<ssize_t (*)(int, const void *, size_t)>("write");
    const bool k = before(fd_counts(fd));
    return after(k, call(fd, data, length));
}

ssize_t pwrite(int fd, const void *data, size_t length, off_t offset)
{
    static const auto call = real<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    const bool k = before(fd_counts(fd));
    return after(k, call(fd, data, length, offset));
}

// Programs built with 64-bit file offsets may bind to this name instead of pwrite, so both are
// wrapped. A call through either takes one number.
ssize_t pwrite64(int fd, const void *data, size_t length, off64_t offset)
{
    static const auto call = real<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64");
    const bool k = before(fd_counts(fd));
    return after(k, call(fd, data, length, offset));
}

// A kill between this call and a following write leaves the file at its new length without the new
// data.
int ftruncate(int fd, off_t length)
{
    static const auto call = real<int (*)(int, off_t)>("ftruncate");
    const bool k = before(fd_counts(fd));
    return after(k, call(fd, length));
}

int ftruncate64(int fd, off64_t length)
{
    static const auto call = real<int (*)(int, off64_t)>("ftruncate64");
    const bool k = before(fd_counts(fd));
    return after(k, call(fd, length));
}

int fchmod(int fd, mode_t mode)
{
    static const auto call = real<int (*)(int, mode_t)>("fchmod");
    const bool k = before(fd_counts(fd));
    return after(k, call(fd, mode));
}

// AT_FDCWD lets path_counts resolve a relative path against the working directory, as chmod itself
// does.
int chmod(const char *path, mode_t mode)
{
    static const auto call = real<int (*)(const char *, mode_t)>("chmod");
    const bool k = before(path_counts(AT_FDCWD, path));
    return after(k, call(path, mode));
}

int fchmodat(int dirfd, const char *path, mode_t mode, int flags)
{
    static const auto call = real<int (*)(int, const char *, mode_t, int)>("fchmodat");
    const bool k = before(path_counts(dirfd, path));
    return after(k, call(dirfd, path, mode, flags));
}

// One end under the directory is enough, so moves into it and out of it count. A rename within it
// still takes a single number.
int rename(const char *from, const char *to)
{
    static const auto call = real<int (*)(const char *, const char *)>("rename");
    const bool k = before(path_counts(AT_FDCWD, from) || path_counts(AT_FDCWD, to));
    return after(k, call(from, to));
}

int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    static const auto call = real<int (*)(int, const char *, int, const char *)>("renameat");
    const bool k = before(path_counts(from_dir, from) || path_counts(to_dir, to));
    return after(k, call(from_dir, from, to_dir, to));
}

// The flags play no part in the decision, so an exchange or a refused replacement counts like a
// plain rename.
int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags)
{
    static const auto call =
        real<int (*)(int, const char *, int, const char *, unsigned int)>("renameat2");
    const bool k = before(path_counts(from_dir, from) || path_counts(to_dir, to));
    return after(k, call(from_dir, from, to_dir, to, flags));
}

int unlink(const char *path)
{
    static const auto call = real<int (*)(const char *)>("unlink");
    const bool k = before(path_counts(AT_FDCWD, path));
    return after(k, call(path));
}

// With AT_REMOVEDIR this removes a directory, which counts in the same way as removing a file.
int unlinkat(int dirfd, const char *path, int flags)
{
    static const auto call = real<int (*)(int, const char *, int)>("unlinkat");
    const bool k = before(path_counts(dirfd, path));
    return after(k, call(dirfd, path, flags));
}

int rmdir(const char *path)
{
    static const auto call = real<int (*)(const char *)>("rmdir");
    const bool k = before(path_counts(AT_FDCWD, path));
    return after(k, call(path));
}

// An attempt on a directory that already exists counts as well, although it changes nothing.
int mkdir(const char *path, mode_t mode)
{
    static const auto call = real<int (*)(const char *, mode_t)>("mkdir");
    const bool k = before(path_counts(AT_FDCWD, path));
    return after(k, call(path, mode));
}

int mkdirat(int dirfd, const char *path, mode_t mode)
{
    static const auto call = real<int (*)(int, const char *, mode_t)>("mkdirat");
    const bool k = before(path_counts(dirfd, path));
    return after(k, call(dirfd, path, mode));
}

int mknod(const char *path, mode_t mode, dev_t dev)
{
    static const auto call = real<int (*)(const char *, mode_t, dev_t)>("mknod");
    const bool k = before(path_counts(AT_FDCWD, path));
    return after(k, call(path, mode, dev));
}

int mknodat(int dirfd, const char *path, mode_t mode, dev_t dev)
{
    static const auto call = real<int (*)(int, const char *, mode_t, dev_t)>("mknodat");
    const bool k = before(path_counts(dirfd, path));
    return after(k, call(dirfd, path, mode, dev));
}

// creat always implies O_CREAT, so no flag test is needed before looking at the path.
int creat(const char *path, mode_t mode)
{
    static const auto call = real<int (*)(const char *, mode_t)>("creat");
    const bool k = before(path_counts(AT_FDCWD, path));
    return after(k, call(path, mode));
}

// Counts only with O_CREAT, and then also when the file already exists. Without that flag the path
// is not examined.
int open(const char *path, int flags, ...)
{
    static const auto call = real<int (*)(const char *, int, ...)>("open");
    PASS_MODE(flags, mode)
    const bool k = before((flags & O_CREAT) != 0 && path_counts(AT_FDCWD, path));
    // Mode is passed on in any case; it is 0 when the caller gave none, and open ignores it then.
    return after(k, call(path, flags, mode));
}

int open64(const char *path, int flags, ...)
{
    static const auto call = real<int (*)(const char *, int, ...)>("open64");
    PASS_MODE(flags, mode)
    const bool k = before((flags & O_CREAT) != 0 && path_counts(AT_FDCWD, path));
    return after(k, call(path, flags, mode));
}

// A relative path is judged from dirfd, so a file created through a directory descriptor is found
// under the watched directory.
int openat(int dirfd, const char *path, int flags, ...)
{
    static const auto call = real<int (*)(int, const char *, int, ...)>("openat");
    PASS_MODE(flags, mode)
    const bool k = before((flags & O_CREAT) != 0 && path_counts(dirfd, path));
    return after(k, call(dirfd, path, flags, mode));
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    static const auto call = real<int (*)(int, const char *, int, ...)>("openat64");
    PASS_MODE(flags, mode)
    const bool k = before((flags & O_CREAT) != 0 && path_counts(dirfd, path));
    return after(k, call(dirfd, path, flags, mode));
}

} // extern "C"
