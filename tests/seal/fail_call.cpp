// Test-only preload: one call of link or rename fails with EPERM, as on an
// immutable file. PKG_FAIL_CALL names the function, PKG_FAIL_AT how many of
// its calls succeed before the one that fails; every later call succeeds.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

namespace {

long calls_left(const char *function)
{
    static long seen_link = 0;
    static long seen_rename = 0;
    const char *name = std::getenv("PKG_FAIL_CALL");
    const char *at = std::getenv("PKG_FAIL_AT");
    long &seen = std::strcmp(function, "link") == 0 ? seen_link : seen_rename;
    const long this_call = seen++;
    if (name == nullptr || at == nullptr || std::strcmp(name, function) != 0)
        return 1;
    return std::strtol(at, nullptr, 10) - this_call;
}

template <typename fn> fn next(const char *name)
{
    return reinterpret_cast<fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int link(const char *from, const char *to)
{
    if (calls_left("link") == 0) {
        errno = EPERM;
        return -1;
    }
    return next<int (*)(const char *, const char *)>("link")(from, to);
}

extern "C" int rename(const char *from, const char *to)
{
    if (calls_left("rename") == 0) {
        errno = EPERM;
        return -1;
    }
    return next<int (*)(const char *, const char *)>("rename")(from, to);
}
