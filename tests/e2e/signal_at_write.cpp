// Test-only preload: sends the process the signal PKG_SIGNAL at its
// PKG_SIGNAL_AT_WRITE-th positioned write, just before the write itself, as
// a signal from outside would arrive in the middle of a file.
// Both entry points are defined here, so neither may be renamed to the other.
#undef _FILE_OFFSET_BITS
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

long at_write = 0;
int signal_number = 0;
long writes = 0;

// The processes that pkg-unpack starts write as they please.
__attribute__((constructor)) void read_settings()
{
    const char *at = std::getenv("PKG_SIGNAL_AT_WRITE");
    const char *sig = std::getenv("PKG_SIGNAL");
    at_write = at != nullptr ? std::atol(at) : 0;
    signal_number = sig != nullptr ? std::atoi(sig) : 0;
    // As a launcher would leave it, whatever the test's own shell inherited.
    if (signal_number > 0)
        signal(signal_number, SIG_DFL);
    unsetenv("LD_PRELOAD");
}

using pwrite_fn = ssize_t (*)(int, const void *, size_t, off64_t);

ssize_t signal_then_write(const char *name, int fd, const void *data, size_t length, off64_t offset)
{
    if (++writes == at_write && signal_number > 0)
        kill(getpid(), signal_number);
    static const auto real = reinterpret_cast<pwrite_fn>(dlsym(RTLD_NEXT, name));
    return real(fd, data, length, offset);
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
