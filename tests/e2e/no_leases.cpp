// Test-only preload: fcntl's F_SETLEASE fails with EINVAL, as on a kernel run
// with fs.leases-enable=0, which no test may set: it is the whole machine's.
// Every other fcntl is made as asked.
#undef _FILE_OFFSET_BITS // fcntl and fcntl64 must stay two symbols here
#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>

namespace {

using fcntl_fn = int (*)(int, int, ...);

int call(const char *name, int fd, int cmd, void *arg)
{
    if (cmd == F_SETLEASE) {
        errno = EINVAL;
        return -1;
    }
    const auto real = reinterpret_cast<fcntl_fn>(dlsym(RTLD_NEXT, name));
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, cmd, arg);
}

} // namespace

extern "C" int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return call("fcntl", fd, cmd, arg);
}

extern "C" int fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return call("fcntl64", fd, cmd, arg);
}
