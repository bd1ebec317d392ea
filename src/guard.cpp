#include "guard.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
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

run_lock::run_lock(const char *dir)
{
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        fd_ = fd;
        return;
    }
    const int err = errno;
    close(fd);
    if (err != EWOULDBLOCK)
        return;
    busy_ = true;
    std::fprintf(stderr, "Another run is in progress on %s\n", dir);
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
}
