#include "run/guard.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.hpp"
#include "base/io.hpp"
#include "base/output.hpp"
#include "format/camera.hpp"
#include "state/private_file.hpp"
#include "state/state_dir.hpp"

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

// A record is one line of fixed length, "PID START PGID SID" padded with
// blanks, so that writing it over the one before needs no room on a full RAM
// disk.
constexpr std::size_t record_length = 64;

struct process_info {
    char state = 0;
    long parent = 0;
    long group = 0;
    long session = 0;
    unsigned long long start = 0; // clock ticks since boot
};

// Fields 3 to 6 (state, parent, process group, session) and 22 (the start
// time) of /proc/PID/stat. The command name (field 2) may hold blanks and
// parentheses, so the fields are counted from its last ')'.
int process_status(const char *stat_path, process_info *info)
{
    char line[1024];
    if (read_small_file(stat_path, line, sizeof line) <= 0)
        return -1;
    const char *p = std::strrchr(line, ')');
    if (p == nullptr || p[1] != ' ')
        return -1;
    p += 2;
    info->state = *p;
    char *end = nullptr;
    long *const numbers[] = {&info->parent, &info->group, &info->session};
    for (int field = 3; field < 22; ++field) {
        p = std::strchr(p, ' ');
        if (p == nullptr)
            return -1;
        ++p;
        if (field <= 5)
            *numbers[field - 3] = std::strtol(p, &end, 10);
    }
    errno = 0;
    info->start = std::strtoull(p, &end, 10);
    return end == p || errno != 0 ? -1 : 0;
}

bool process_of(long pid, process_info *info)
{
    char stat_path[64];
    std::snprintf(stat_path, sizeof stat_path, "/proc/%ld/stat", pid);
    return process_status(stat_path, info) == 0;
}

bool gone(const process_info &info)
{
    return info.state == 'Z' || info.state == 'X';
}

// Returns 0, or -1 with errno set.
int write_record(int fd, long pid, unsigned long long start, long group, long session)
{
    char record[record_length + 1];
    const int length =
        std::snprintf(record, sizeof record, "%ld %llu %ld %ld", pid, start, group, session);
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

// This run and the processes it was started from, which may be of the
// recorded group too (a shell that started both runs).
bool self_or_ancestor(long pid)
{
    long p = getpid();
    for (int depth = 0; depth < 64 && p > 0; ++depth) {
        if (p == pid)
            return true;
        process_info info;
        if (!process_of(p, &info))
            return false;
        p = info.parent;
    }
    return false;
}

// The marker the hand-off's shell gets in its environment, NAME=PID START of
// the record, and hands on to whatever check and patch start.
std::string handoff_marker(long pid, unsigned long long start)
{
    return std::string(handoff_marker_name) + "=" + std::to_string(pid) + " " +
           std::to_string(start);
}

// Whether the process PID has ENTRY, NUL-terminated, in its environment.
bool has_environment_entry(long pid, const std::string &entry)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/environ", pid);
    const unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return false;
    std::string environment;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd.get(), chunk, sizeof chunk)) > 0)
        environment.append(chunk, static_cast<std::size_t>(n));
    const std::string wanted = entry + '\0';
    return environment.compare(0, wanted.size(), wanted) == 0 ||
           environment.find('\0' + wanted) != std::string::npos;
}

// A process left of the hand-off: in its session, started since, with the
// hand-off's marker, not a zombie, and not this run or what started it. Its
// id, or 0.
long left_of_handoff(long pid, const process_info &handoff)
{
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return 0;
    const std::string marker = handoff_marker(pid, handoff.start);
    long found = 0;
    while (const dirent *e = readdir(proc)) {
        char *end = nullptr;
        const long other = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || other <= 0)
            continue;
        process_info info;
        if (!process_of(other, &info) || gone(info) || info.session != handoff.session ||
            info.start < handoff.start || self_or_ancestor(other) ||
            !has_environment_entry(other, marker))
            continue;
        found = other;
        break;
    }
    closedir(proc);
    return found;
}

// Whether the hand-off named by the record at FD still runs: the same
// process id with the same start time, which a reused id does not have, and
// not a zombie, which has ended already (1, PID set to it); or what it left
// running in its session (2, PID set to that). Only this run's own earlier
// self (a script that exec'd pkg-unpack) does not count. 0 when it has ended.
int recorded_handoff_runs(int fd, long *pid)
{
    char record[record_length + 1];
    const ssize_t n = pread(fd, record, record_length, 0);
    if (n <= 0)
        return 0;
    record[n] = '\0';
    char *end = nullptr;
    *pid = std::strtol(record, &end, 10);
    if (end == record || *end != ' ' || *pid <= 0 || *pid == getpid())
        return 0;
    process_info handoff;
    const char *field = end + 1;
    handoff.start = std::strtoull(field, &end, 10);
    if (end == field)
        return 0;
    // Without a session (a record of an older version), the process alone.
    // A session of 0 is one whose leader lies outside this PID namespace (a
    // container's init): still a session to compare.
    field = end;
    handoff.group = std::strtol(field, &end, 10); // kept for the record, not compared
    field = end;
    handoff.session = std::strtol(field, &end, 10);
    const bool has_session = end != field;
    process_info now;
    if (process_of(*pid, &now) && now.start == handoff.start && !gone(now))
        return 1;
    if (!has_session || handoff.session < 0)
        return 0;
    const long left = left_of_handoff(*pid, handoff);
    if (left == 0)
        return 0;
    *pid = left;
    return 2;
}

// The command name of the process PID, as /proc/PID/comm gives it, or "?".
std::string command_of(long pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    char name[64];
    const long n = read_small_file(path, name, sizeof name);
    if (n <= 0)
        return "?";
    std::string command(name, static_cast<std::size_t>(n));
    if (command.back() == '\n')
        command.pop_back();
    return command;
}

// Whether anyone but root can rename the RAM disk's entries, the state
// directory among them, or the RAM disk itself (DIR_FD): then a record
// found may be another's, and one left may be gone.
bool others_can_rename_state(int dir_fd)
{
    struct stat status;
    return fstat(dir_fd, &status) != 0 || others_can_rename(status) ||
           fstatat(dir_fd, "..", &status, 0) != 0 || others_can_rename(status);
}

// The lock of the older versions, in DIR_FD, when it is there as root's own
// regular file with one name: an older run holds it while it runs. It is
// never made, so that the run needs no inode outside its state directory.
// Anything else there is theirs to set aside, not this run's: -1 then, and
// the run goes on with its own lock.
int open_old_lock(int dir_fd)
{
    constexpr int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    struct stat status;
    if (fstatat(dir_fd, old_lock_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !is_private_file(status))
        return -1;
    const int fd = openat(dir_fd, old_lock_name, flags);
    if (fd >= 0 && (fstat(fd, &status) != 0 || !is_private_file(status))) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the record at FD names a hand-off that still runs, said on
// standard error when it does.
bool handoff_still_runs(int fd)
{
    long pid = 0;
    const int runs = recorded_handoff_runs(fd, &pid);
    if (runs == 1)
        to_stderr("The last run's check and patch are still running (process %ld)\n", pid);
    else if (runs == 2)
        to_stderr("The last run's check and patch, or what they left running, still run "
                  "(process %ld, %s)\n",
                  pid, command_of(pid).c_str());
    return runs != 0;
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

run_lock::run_lock(const state_dir &dir, const char *state_path)
{
    // The state directory, root's own with mode 0700: a lock that anyone
    // could open, anyone could hold, and keep every upgrade out.
    const bool have_dir = dir.fd.valid();
    const int fd = have_dir ? open_private_file(dir.fd.get(), lock_file_name) : -1;
    if (fd < 0) {
        const int err = have_dir ? errno : dir.err;
        struct stat status;
        // No RAM disk at all: the run goes on as it always has.
        if (err == ENOENT && lstat(ramdisk_path, &status) != 0 && errno == ENOENT)
            return;
        refused_ = true;
        if (err == EWOULDBLOCK)
            to_stderr("Another run is in progress on %s\n", ramdisk_path);
        else if (!have_dir && err == EAGAIN)
            to_stderr("Someone keeps making %s: (%d:%s)\n", state_path, err, std::strerror(err));
        else
            to_stderr("Cannot lock %s (%d:%s)\n", ramdisk_path, err, std::strerror(err));
        return;
    }
    int err = 0;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        fd_ = fd; // Held until the process ends or the hand-off closes it.
        // An older version's run, or one that starts now, is kept out too.
        const unique_fd ramdisk(open(ramdisk_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const bool renamable = !ramdisk.valid() || others_can_rename_state(ramdisk.get());
        old_fd_ = renamable ? -1 : open_old_lock(ramdisk.get());
        if (old_fd_ < 0 || flock(old_fd_, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
            // What a killed run left, or anyone else, goes before anything
            // is sized; what cannot go is no reason to stand back.
            static_cast<void>(tidy_state_dir(dir.fd.get()));
            if (renamable)
                to_stderr("The RAM disk lets others rename the run's records: a kill "
                          "or a second run of this package is unsafe\n");
            return;
        }
        err = errno;
    } else {
        err = errno;
        close(fd);
    }
    refused_ = true;
    if (err == EWOULDBLOCK)
        to_stderr("Another run is in progress on %s\n", ramdisk_path);
    else
        to_stderr("Cannot lock %s (%d:%s)\n", ramdisk_path, err, std::strerror(err));
}

run_lock::~run_lock()
{
    if (fd_ >= 0)
        close(fd_);
    if (old_fd_ >= 0)
        close(old_fd_);
}

handoff_record::handoff_record(int dir_fd)
{
    // No RAM disk, so no lock either: the run goes on as it always has.
    if (dir_fd < 0)
        return;
    // A record with a second name, which may be flash.bin's, is read and
    // honoured, but never written: made anew below.
    const unique_fd linked(openat(dir_fd, handoff_file_name,
                                  O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat status;
    if (linked.valid() && fstat(linked.get(), &status) == 0 && S_ISREG(status.st_mode) &&
        status.st_uid == geteuid() && status.st_nlink != 1 && handoff_still_runs(linked.get())) {
        refused_ = true;
        return;
    }
    fd_ = open_private_file(dir_fd, handoff_file_name);
    if (fd_ < 0) {
        const int err = errno;
        refused_ = true;
        to_stderr("Cannot read the hand-off record %s (%d:%s)\n", handoff_record_path, err,
                  std::strerror(err));
        return;
    }
    if (handoff_still_runs(fd_)) {
        refused_ = true;
        return;
    }
    // Written now, the record's page is there for the hand-off even when
    // the run fills the RAM disk. On a disk full already the hand-off tries
    // again.
    static_cast<void>(write_record(fd_, 0, 0, 0, 0));
}

handoff_record::~handoff_record()
{
    if (fd_ < 0)
        return;
    // Unwritten, it names this process, which ends here: a later run finds
    // it gone.
    if (recorded_)
        static_cast<void>(write_record(fd_, 0, 0, 0, 0));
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
    process_info self;
    // Without /proc a later run could not check it either.
    if (process_status(stat_path, &self) != 0)
        return;
    // Its group and session, in which the shell leaves what it starts.
    if (write_record(fd_, static_cast<long>(getpid()), self.start, static_cast<long>(getpgrp()),
                     static_cast<long>(getsid(0))) != 0) {
        const int err = errno;
        to_stderr("Cannot record the hand-off in %s (%d:%s)\n", handoff_record_path, err,
                  std::strerror(err));
        return;
    }
    recorded_ = true;
    // The one change to the scripts' environment: what they start carries
    // it, in whatever process group, until it calls setsid.
    const std::string marker = handoff_marker(getpid(), self.start);
    const std::size_t equals = marker.find('=');
    // Without it, only the recorded process keeps a later run out.
    static_cast<void>(setenv(handoff_marker_name, marker.c_str() + equals + 1, 1));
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
