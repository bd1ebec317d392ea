#include "guard.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "package/private_file.hpp"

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

void guard_one(int sig, const struct sigaction &action, const launcher_signals &launcher)
{
    if (!sigismember(&launcher.ignored, sig))
        sigaction(sig, &action, nullptr);
}

// A record is one line of fixed length, "PID START" padded with blanks, so
// that writing it over the one before needs no room on a full RAM disk.
constexpr std::size_t record_length = 32;

// The state (field 3) and the start time in clock ticks since boot (field
// 22) from /proc/PID/stat. The command name (field 2) may hold blanks and
// parentheses, so the fields are counted from its last ')'.
int process_status(const char *stat_path, char *state, unsigned long long *start)
{
    const int fd = open(stat_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char line[1024];
    const ssize_t n = read(fd, line, sizeof line - 1);
    close(fd);
    if (n <= 0)
        return -1;
    line[n] = '\0';
    const char *p = std::strrchr(line, ')');
    if (p == nullptr || p[1] != ' ')
        return -1;
    p += 2;
    *state = *p;
    for (int field = 3; field < 22; ++field) {
        p = std::strchr(p, ' ');
        if (p == nullptr)
            return -1;
        ++p;
    }
    char *end = nullptr;
    errno = 0;
    *start = std::strtoull(p, &end, 10);
    return end == p || errno != 0 ? -1 : 0;
}

// Returns 0, or -1 with errno set.
int write_record(int fd, long pid, unsigned long long start)
{
    char record[record_length + 1];
    const int length = std::snprintf(record, sizeof record, "%ld %llu", pid, start);
    if (length < 0 || static_cast<std::size_t>(length) >= record_length) {
        errno = EOVERFLOW;
        return -1;
    }
    std::memset(record + length, ' ', record_length - length);
    record[record_length - 1] = '\n';
    const ssize_t written = pwrite(fd, record, record_length, 0);
    if (written < 0)
        return -1;
    if (written != static_cast<ssize_t>(record_length)) {
        errno = ENOSPC;
        return -1;
    }
    return 0;
}

// Whether the hand-off named by the record at FD still runs: the same
// process id with the same start time, which a reused id does not have, and
// not a zombie, which has ended already. Only this run's own earlier self
// (a script that exec'd pkg-unpack) does not count.
bool recorded_handoff_runs(int fd, long *pid)
{
    char record[record_length + 1];
    const ssize_t n = pread(fd, record, record_length, 0);
    if (n <= 0)
        return false;
    record[n] = '\0';
    char *end = nullptr;
    *pid = std::strtol(record, &end, 10);
    if (end == record || *end != ' ' || *pid <= 0 || *pid == getpid())
        return false;
    const char *start_text = end + 1;
    const unsigned long long recorded_start = std::strtoull(start_text, &end, 10);
    if (end == start_text)
        return false;
    char stat_path[64];
    std::snprintf(stat_path, sizeof stat_path, "/proc/%ld/stat", *pid);
    char state = 0;
    unsigned long long start = 0;
    if (process_status(stat_path, &state, &start) != 0)
        return false;
    return start == recorded_start && state != 'Z' && state != 'X';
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

void guard_signals(launcher_signals *launcher)
{
    sigprocmask(SIG_SETMASK, nullptr, &launcher->mask);
    sigemptyset(&launcher->ignored);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction now;
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN)
            sigaddset(&launcher->ignored, sig);
    }
    struct sigaction action = {};
    action.sa_handler = pass_over;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    guard_one(SIGPIPE, action, *launcher);
    guard_one(SIGHUP, action, *launcher);
}

run_lock::run_lock(const char *path)
{
    // Root's own file, mode 0600: a lock that anyone could open, anyone could
    // hold, and keep every upgrade out.
    const int fd = open_private_file(path);
    if (fd < 0) {
        const int err = errno;
        struct stat status;
        // No RAM disk at all: the run goes on as it always has.
        if (lstat(run_lock_dir, &status) != 0 && errno == ENOENT)
            return;
        refused_ = true;
        std::fprintf(stderr, "Cannot lock %s (%d:%s)\n", run_lock_dir, err, std::strerror(err));
        return;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        fd_ = fd; // Held until the process ends or the hand-off closes it.
        return;
    }
    const int err = errno;
    close(fd);
    refused_ = true;
    if (err == EWOULDBLOCK)
        std::fprintf(stderr, "Another run is in progress on %s\n", run_lock_dir);
    else
        std::fprintf(stderr, "Cannot lock %s (%d:%s)\n", run_lock_dir, err, std::strerror(err));
}

run_lock::~run_lock()
{
    if (fd_ >= 0)
        close(fd_);
}

handoff_record::handoff_record(const char *path) : path_(path)
{
    fd_ = open_private_file(path);
    if (fd_ < 0) {
        const int err = errno;
        struct stat status;
        // No RAM disk, so no lock either: the run goes on as it always has.
        if (lstat(run_lock_dir, &status) != 0 && errno == ENOENT)
            return;
        refused_ = true;
        std::fprintf(stderr, "Cannot read the hand-off record %s (%d:%s)\n", path, err,
                     std::strerror(err));
        return;
    }
    long pid = 0;
    if (recorded_handoff_runs(fd_, &pid)) {
        refused_ = true;
        std::fprintf(stderr, "The last run's check and patch are still running (process %ld)\n",
                     pid);
        return;
    }
    // Written now, the record's page is there for the hand-off even when
    // the run fills the RAM disk. On a disk full already the hand-off tries
    // again.
    if (write_record(fd_, 0, 0) != 0) {
    }
}

handoff_record::~handoff_record()
{
    if (fd_ < 0)
        return;
    if (recorded_ && write_record(fd_, 0, 0) != 0) {
        // Names this process, which ends here: a later run finds it gone.
    }
    close(fd_);
}

void handoff_record::record_self()
{
    if (fd_ < 0)
        return;
    // The main thread's own entry, which holds the process's start time:
    // qemu-user makes up /proc/self/stat, a start time of its own included.
    char stat_path[64];
    std::snprintf(stat_path, sizeof stat_path, "/proc/self/task/%ld/stat",
                  static_cast<long>(getpid()));
    char state = 0;
    unsigned long long start = 0;
    // Without /proc a later run could not check it either.
    if (process_status(stat_path, &state, &start) != 0)
        return;
    if (write_record(fd_, static_cast<long>(getpid()), start) != 0) {
        const int err = errno;
        std::fprintf(stderr, "Cannot record the hand-off in %s (%d:%s)\n", path_, err,
                     std::strerror(err));
        return;
    }
    recorded_ = true;
}

void prepare_handoff(const launcher_signals &launcher)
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
    // The scripts start as the launcher started the run: an ignored hangup
    // (nohup) stays ignored, a blocked signal blocked. Every ignored one is
    // set again, since an emulator that catches signals itself (qemu-user)
    // would hand them on with their defaults otherwise.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&launcher.ignored, sig) == 1)
            std::signal(sig, SIG_IGN);
    }
    for (const int sig : {SIGPIPE, SIGHUP}) {
        if (sigismember(&launcher.ignored, sig) != 1)
            std::signal(sig, SIG_DFL);
    }
    sigprocmask(SIG_SETMASK, &launcher.mask, nullptr);
}
