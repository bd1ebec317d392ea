#include "guard.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void pass_over(int)
{
}

// A pipe or socket whose other end has been closed reports an error or a
// hangup for writing; anything else is left alone.
bool reader_gone(int fd)
{
    struct stat status;
    if (fstat(fd, &status) != 0 || !(S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)))
        return false;
    struct pollfd p = {fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

} // namespace

int guard_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // Inherited by the hand-off, as any standard descriptor is.
        const int null_fd = open("/dev/null", O_RDWR); // NOLINT(android-cloexec-open)
        if (null_fd < 0)
            return -1;
        // The lowest free descriptor is this one, since the ones below it are open.
        if (null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
    return 0;
}

void guard_signals()
{
    struct sigaction action = {};
    action.sa_handler = pass_over;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

run_lock::run_lock(const char *path)
{
    // Root's own file, mode 0600: a lock that anyone could open, anyone could
    // hold, and keep every upgrade out. Anything else found under the name
    // is removed and the file made anew, once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd =
            open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
        struct stat status;
        if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
            status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
            if (fd >= 0)
                close(fd);
            unlink(path);
            continue;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd; // Held until the process ends or the hand-off closes it.
            return;
        }
        const int err = errno;
        close(fd);
        if (err == EWOULDBLOCK) {
            busy_ = true;
            std::fprintf(stderr, "Another run is in progress on %s\n", run_lock_dir);
        }
        return;
    }
    // No lock to be had (no RAM disk): the run goes on without one.
}

run_lock::~run_lock()
{
    if (fd_ >= 0)
        close(fd_);
}

void prepare_handoff()
{
    std::fflush(stdout);
    std::fflush(stderr);
    int null_fd = -1;
    for (int fd = 1; fd <= 2; ++fd) {
        if (!reader_gone(fd))
            continue;
        if (null_fd < 0)
            null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd >= 0)
            dup2(null_fd, fd);
    }
    if (null_fd >= 0)
        close(null_fd);
    // The scripts start as any program would, whatever the launcher left.
    sigset_t signals;
    sigemptyset(&signals);
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM}) {
        std::signal(sig, SIG_DFL);
        sigaddset(&signals, sig);
    }
    sigprocmask(SIG_UNBLOCK, &signals, nullptr);
}
