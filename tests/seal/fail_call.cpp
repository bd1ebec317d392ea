// Test-only preload: one call of linkat, renameat or unlinkat goes wrong.
// PKG_FAIL_CALL names the function (link, rename or unlink), PKG_FAIL_AT how
// many of its calls pass before the one that goes wrong, PKG_FAIL_HOW how:
//   (unset)         the call fails with EPERM, as on an immutable file
//   KILL            the process is killed outright before the call
//   INT, TERM, HUP  the process gets that signal, then the call is made
// Every other call is made as asked.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

namespace {

// 0 when this call is the one that goes wrong (after doing what
// PKG_FAIL_HOW says), 1 to make it.
int go_on(const char *function)
{
    static long seen[3] = {};
    const char *names[3] = {"link", "rename", "unlink"};
    int which = 0;
    while (which < 2 && std::strcmp(names[which], function) != 0)
        which++;
    const long this_call = seen[which]++;
    const char *name = std::getenv("PKG_FAIL_CALL");
    const char *at = std::getenv("PKG_FAIL_AT");
    if (name == nullptr || at == nullptr || std::strcmp(name, function) != 0 ||
        std::strtol(at, nullptr, 10) != this_call)
        return 1;
    const char *how = std::getenv("PKG_FAIL_HOW");
    if (how == nullptr || how[0] == '\0') {
        errno = EPERM;
        return 0;
    }
    const int signal_number = std::strcmp(how, "KILL") == 0   ? SIGKILL
                              : std::strcmp(how, "TERM") == 0 ? SIGTERM
                              : std::strcmp(how, "HUP") == 0  ? SIGHUP
                                                              : SIGINT;
    kill(getpid(), signal_number);
    return 1;
}

template <typename fn> fn next(const char *name)
{
    return reinterpret_cast<fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags)
{
    if (go_on("link") == 0)
        return -1;
    return next<int (*)(int, const char *, int, const char *, int)>("linkat")(from_dir, from,
                                                                              to_dir, to, flags);
}

extern "C" int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    if (go_on("rename") == 0)
        return -1;
    return next<int (*)(int, const char *, int, const char *)>("renameat")(from_dir, from, to_dir,
                                                                           to);
}

extern "C" int unlinkat(int dir, const char *name, int flags)
{
    if (go_on("unlink") == 0)
        return -1;
    return next<int (*)(int, const char *, int)>("unlinkat")(dir, name, flags);
}
