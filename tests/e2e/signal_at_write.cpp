// Test-only preload: sends the process the signal PKG_SIGNAL at its
// PKG_SIGNAL_AT_WRITE-th positioned write, just before the write itself, as
// a signal from outside would arrive in the middle of a file.
//
// Further settings, each optional:
//   PKG_SIGNAL_PATH     only writes to a file whose path contains this count
//   PKG_SIGNAL_WRITTEN  that many bytes of the write reach the file first, as
//                       a SIGKILL stops a write to tmpfs between two pages
//   PKG_SIGNAL_THEN     the counted write goes through, and the signal comes
//                       at the next write to a file whose path contains this
//                       (with PKG_SIGNAL_WRITTEN applied to that one)
//   PKG_SIGNAL_AFTER    ftruncate or fchmod: the signal comes right after the
//                       first such call (on a matching file) instead
//   PKG_FAIL_ERRNO      no signal: the write fails with this error number
//   PKG_CHANGE_FILE     at the counted write, that file is changed first, as
//                       another process might between the verification of a
//                       signed package and its decryption: PKG_CHANGE_HOW
//                       "byte" flips a byte in its middle, "inode" puts a
//                       copy of it, the same bytes, in its place
// Both entry points of each call are defined here, so neither may be renamed
// to the other.
#undef _FILE_OFFSET_BITS
#include <cerrno>
#include <csignal>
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

long at_write = 0;
int signal_number = 0;
const char *path_part = nullptr;
long written_first = -1;
const char *after_call = nullptr;
const char *then_part = nullptr;
bool armed = false;
int fail_errno = 0;
long writes = 0;
bool done = false;
const char *change_file = nullptr;
const char *change_how = nullptr;

// The processes that pkg-unpack starts write as they please.
__attribute__((constructor)) void read_settings()
{
    const char *at = std::getenv("PKG_SIGNAL_AT_WRITE");
    const char *sig = std::getenv("PKG_SIGNAL");
    const char *written = std::getenv("PKG_SIGNAL_WRITTEN");
    const char *fail = std::getenv("PKG_FAIL_ERRNO");
    at_write = at != nullptr ? std::atol(at) : 0;
    signal_number = sig != nullptr ? std::atoi(sig) : 0;
    path_part = std::getenv("PKG_SIGNAL_PATH");
    written_first = written != nullptr ? std::atol(written) : -1;
    after_call = std::getenv("PKG_SIGNAL_AFTER");
    then_part = std::getenv("PKG_SIGNAL_THEN");
    fail_errno = fail != nullptr ? std::atoi(fail) : 0;
    change_file = std::getenv("PKG_CHANGE_FILE");
    change_how = std::getenv("PKG_CHANGE_HOW");
    // As a launcher would leave it, whatever the test's own shell inherited.
    if (signal_number > 0)
        signal(signal_number, SIG_DFL);
    unsetenv("LD_PRELOAD");
}

bool path_has(int fd, const char *part)
{
    if (part == nullptr)
        return true;
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0)
        return false;
    target[n] = '\0';
    return std::strstr(target, part) != nullptr;
}

bool matches(int fd)
{
    return path_has(fd, path_part);
}

using pwrite_fn = ssize_t (*)(int, const void *, size_t, off64_t);

// Through read and write, which the preload leaves alone. Test code: a
// failure shows as the case's failure.
void change_the_file()
{
    const int in = open(change_file, O_RDWR | O_CLOEXEC);
    if (in < 0)
        return;
    struct stat status;
    std::string bytes;
    char buffer[65536];
    ssize_t n;
    while (fstat(in, &status) == 0 && (n = read(in, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<size_t>(n));
    if (change_how != nullptr && std::strcmp(change_how, "inode") == 0) {
        const std::string temp = std::string(change_file) + ".copy";
        const int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (out >= 0 &&
            write(out, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()))
            if (fchmod(out, status.st_mode & 07777) == 0)
                rename(temp.c_str(), change_file);
        if (out >= 0)
            close(out);
    } else if (!bytes.empty()) {
        const off_t middle = static_cast<off_t>(bytes.size() / 2);
        const char flipped = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
        if (lseek(in, middle, SEEK_SET) == middle && write(in, &flipped, 1) != 1) {
            // Shows as the case's failure.
        }
    }
    close(in);
}
using ftruncate_fn = int (*)(int, off_t);
using ftruncate64_fn = int (*)(int, off64_t);
using fchmod_fn = int (*)(int, mode_t);

ssize_t signal_then_write(const char *name, int fd, const void *data, size_t length, off64_t offset)
{
    static const auto real = reinterpret_cast<pwrite_fn>(dlsym(RTLD_NEXT, name));
    if (armed && path_has(fd, then_part)) {
        armed = false;
    } else {
        if (done || after_call != nullptr || at_write == 0 || !matches(fd) || ++writes != at_write)
            return real(fd, data, length, offset);
        if (then_part != nullptr) {
            armed = true;
            return real(fd, data, length, offset);
        }
    }
    done = true;
    if (change_file != nullptr)
        change_the_file();
    if (fail_errno != 0) {
        errno = fail_errno;
        return -1;
    }
    if (written_first >= 0) {
        const size_t first = static_cast<size_t>(written_first) < length
                                 ? static_cast<size_t>(written_first)
                                 : length;
        if (first > 0 && real(fd, data, first, offset) < 0)
            return -1;
    }
    if (signal_number > 0)
        kill(getpid(), signal_number);
    return real(fd, data, length, offset);
}

void signal_after(const char *call, int fd)
{
    if (done || after_call == nullptr || std::strcmp(after_call, call) != 0 || !matches(fd))
        return;
    done = true;
    if (signal_number > 0)
        kill(getpid(), signal_number);
}

} // namespace

extern "C" ssize_t pwrite(int fd, const void *data, size_t length, off_t offset)
{
    return signal_then_write("pwrite", fd, data, length, offset);
}

extern "C" ssize_t pwrite64(int fd, const void *data, size_t length, off64_t offset)
{
    return signal_then_write("pwrite64", fd, data, length, offset);
}

extern "C" int ftruncate(int fd, off_t length)
{
    static const auto real = reinterpret_cast<ftruncate_fn>(dlsym(RTLD_NEXT, "ftruncate"));
    const int r = real(fd, length);
    signal_after("ftruncate", fd);
    return r;
}

extern "C" int ftruncate64(int fd, off64_t length)
{
    static const auto real = reinterpret_cast<ftruncate64_fn>(dlsym(RTLD_NEXT, "ftruncate64"));
    const int r = real(fd, length);
    signal_after("ftruncate", fd);
    return r;
}

extern "C" int fchmod(int fd, mode_t mode)
{
    static const auto real = reinterpret_cast<fchmod_fn>(dlsym(RTLD_NEXT, "fchmod"));
    const int r = real(fd, mode);
    signal_after("fchmod", fd);
    return r;
}
