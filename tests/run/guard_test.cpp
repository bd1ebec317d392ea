// The run's guards: its private files, the hand-off record and the signal
// state the scripts are handed.
#include "decrypt/signal_hold.hpp"
#include "run/guard.hpp"
#include "state/private_file.hpp"
#include "state/state_dir.hpp"
#include "test_support.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The temporary directory stands for the state directory: root's own, 0700.
class PrivateFileTest : public temp_dir_test {
  protected:
    // The files are opened relative to this descriptor. A fatal failure here keeps the test body
    // from running.
    void SetUp() override
    {
        temp_dir_test::SetUp();
        dir_fd_.reset(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir_fd_.valid());
    }
    unique_fd dir_fd_;
};

// Something other than the expected file, put at a name before the code under test opens it. make
// returns 0, or another value with errno set when the system does not allow it, and that case is
// then passed over with a note.
struct squatter {
    const char *what;
    int (*make)(const char *path);
};

// Three hundred nested directories, each with a file in it, so removal has to work at depth and
// not only on an empty directory. The link at the top leads to a file "outside" next to the
// directory: removal must take the link and leave its target.
int make_directory(const char *path)
{
    if (mkdir(path, 0755) != 0)
        return -1;
    std::string deep = path;
    for (int level = 0; level < 300; ++level) {
        deep += "/d";
        if (mkdir(deep.c_str(), 0755) != 0)
            return -1;
        write_file(deep + "/f", "inside");
    }
    return symlink("../outside", (std::string(path) + "/outside").c_str());
}
int make_fifo(const char *path)
{
    return mkfifo(path, 0600);
}
// Making a device node takes privilege, so an ordinary user's run reports this case as not tried.
int make_device(const char *path)
{
    return mknod(path, S_IFCHR | 0600, makedev(1, 3));
}
int make_link(const char *path)
{
    return symlink("/nowhere", path);
}
// Giving a file away also takes privilege. The content "x" lets a test see whether the old file
// was kept, since the new one must be empty.
int make_other_users(const char *path)
{
    write_file(path, "x", 0600);
    return chown(path, 65534, 65534);
}

// Each label serves as the file name too. Whatever stood there, the result must be an empty
// regular file of the caller's own, mode 0600, with a single name.
TEST_F(PrivateFileTest, WhateverSquatsTheNameIsRemovedWholeAndTheFileMadeAnew)
{
    const squatter squatters[] = {
        {"directory", make_directory},
        {"FIFO", make_fifo},
        {"device node", make_device},
        {"symbolic link", make_link},
        {"another user's file", make_other_users},
    };
    for (const squatter &s : squatters) {
        SCOPED_TRACE(s.what);
        const std::string name = path(s.what);
        if (s.make(name.c_str()) != 0) {
            std::printf("not tried (%s): %s\n", s.what, std::strerror(errno));
            continue;
        }
        const int fd = open_private_file(dir_fd_.get(), s.what);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        struct stat status;
        ASSERT_EQ(fstat(fd, &status), 0);
        close(fd);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        EXPECT_EQ(status.st_uid, geteuid());
        EXPECT_EQ(status.st_nlink, 1u);
        EXPECT_EQ(status.st_size, 0);
    }
    // Had the opening followed the symbolic link, it would have created this file.
    struct stat none;
    EXPECT_EQ(stat("/nowhere", &none), -1) << "a link followed";
}

// The run's own file is kept, whatever its mode. One with a second name (which
// could be flash.bin's) is made anew, unless it is held: it may be a lock.
TEST_F(PrivateFileTest, ItsOwnFileIsKeptAndOneWithASecondNameMadeAnewUnlessHeld)
{
    // Under this umask a plain creation with 0600 would give 0400, so the 0600 expected below
    // shows that the mode is set explicitly. The umask belongs to the whole process and is put
    // back at once.
    const mode_t umask_before = umask(0277);
    const int made = open_private_file(dir_fd_.get(), "f");
    umask(umask_before);
    ASSERT_GE(made, 0);
    ASSERT_EQ(write(made, "kept", 4), 4);
    close(made);
    EXPECT_EQ(file_mode(path("f")) & 07777, 0600u);
    // Opening the file again must narrow the mode to 0600 and leave the content alone.
    ASSERT_EQ(chmod(path("f").c_str(), 0644), 0);
    const int again = open_private_file(dir_fd_.get(), "f");
    ASSERT_GE(again, 0);
    close(again);
    EXPECT_EQ(read_file(path("f")), "kept");
    EXPECT_EQ(file_mode(path("f")) & 07777, 0600u);
    EXPECT_EQ(fcntl(again, F_GETFD), -1);

    ASSERT_EQ(link(path("f").c_str(), path("second").c_str()), 0);
    const unique_fd holder(open(path("second").c_str(), O_RDONLY | O_CLOEXEC));
    // flock locks the file and not the name, so a lock taken through "second" also holds "f".
    // Making "f" anew now would let two runs each hold a lock on a different file, so the opening
    // must fail with EWOULDBLOCK.
    ASSERT_EQ(flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    errno = 0;
    EXPECT_EQ(open_private_file(dir_fd_.get(), "f"), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(read_file(path("f")), "kept");
    ASSERT_EQ(flock(holder.get(), LOCK_UN), 0);

    // With the lock gone, "f" becomes a new file. The old one must not be truncated or have its
    // mode changed on the way, as both would show through "second": it keeps "kept" and 0644.
    ASSERT_EQ(chmod(path("f").c_str(), 0644), 0);
    const int anew = open_private_file(dir_fd_.get(), "f");
    ASSERT_GE(anew, 0);
    struct stat status;
    ASSERT_EQ(fstat(anew, &status), 0);
    close(anew);
    EXPECT_EQ(status.st_nlink, 1u);
    EXPECT_EQ(status.st_size, 0);
    EXPECT_EQ(read_file(path("second")), "kept");
    EXPECT_EQ(file_mode(path("second")) & 07777, 0644u) << "the other name's mode changed";
}

class StateDirTest : public temp_dir_test {};

// A directory at the name is taken in place, whoever made it, and emptied
// under the lock; anything else is removed and the directory made.
TEST_F(StateDirTest, WhateverSquatsTheNameIsTakenOrRemovedAndEmptied)
{
    // The target of the links the squatters make. It must still read "kept" after each case.
    write_file(path("outside"), "kept");
    const squatter squatters[] = {
        {"a directory", make_directory},
        {"a file", [](const char *p) { return make_other_users(p); }},
        {"a FIFO", make_fifo},
        {"a link", [](const char *p) { return symlink("outside", p); }},
        {"a link to a directory", [](const char *p) { return symlink(".", p); }},
        {"another user's directory",
         [](const char *p) {
             // Every step must succeed for this to return 0. The directory is given away last,
             // after the foreign lock file has been made inside it.
             return mkdir(p, 0777) == 0 && make_other_users((std::string(p) + "/lock").c_str()) == 0
                        ? chown(p, 65534, 65534)
                        : -1;
         }},
        {"its own, open to others", [](const char *p) { return mkdir(p, 0755); }},
    };
    const std::string state = path("state");
    for (const squatter &s : squatters) {
        SCOPED_TRACE(s.what);
        if (s.make(state.c_str()) != 0) {
            std::printf("not tried (%s): %s\n", s.what, std::strerror(errno));
            continue;
        }
        // lstat, so that a link to a directory counts as a link and is expected to be replaced,
        // not taken in place.
        struct stat before;
        ASSERT_EQ(lstat(state.c_str(), &before), 0);
        // Looking accepts none of these, not even the caller's own directory with mode 0755. Only
        // open_state_dir puts things right.
        EXPECT_FALSE(look_at_state_dir(state.c_str()));
        const expected<unique_fd> fd = open_state_dir(state.c_str());
        ASSERT_TRUE(fd) << fd.fault().describe();
        EXPECT_EQ(tidy_state_dir(fd->get()), 0) << std::strerror(errno);
        struct stat status, named;
        ASSERT_EQ(fstat(fd->get(), &status), 0);
        ASSERT_EQ(lstat(state.c_str(), &named), 0);
        // The descriptor and the name must lead to the same directory, or later work through one
        // would miss the other.
        EXPECT_EQ(status.st_ino, named.st_ino);
        if (S_ISDIR(before.st_mode)) {
            EXPECT_EQ(status.st_ino, before.st_ino) << "not taken in place";
        }
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0700u);
        EXPECT_EQ(status.st_uid, geteuid());
        // On common Linux file systems an empty directory has two links, its name and its own ".";
        // each subdirectory adds one. A leftover file would not show here, but the rmdir below
        // fails on it, and also frees the name for the next case.
        EXPECT_EQ(status.st_nlink, 2u) << "not empty";
        EXPECT_EQ(rmdir(state.c_str()), 0) << "not empty";
        EXPECT_EQ(read_file(path("outside")), "kept");
    }
    EXPECT_EQ(read_file(path("outside")), "kept");
}

// What the run keeps in its directory: its own files as regular files of
// its own with one name, their mode set back. Anything else goes, the
// other names of a file among them.
TEST_F(StateDirTest, TidyingKeepsOnlyTheRunsOwnFiles)
{
    const std::string state = path("state");
    // Makes the directory; the descriptor is a temporary and closes at once.
    ASSERT_TRUE(open_state_dir(state.c_str()));
    write_file(state + "/lock", "", 0644);
    write_file(state + "/progress", "records", 0644);
    write_file(path("flash.bin"), "image", 0644);
    // A hard link, so "marks" and flash.bin are one file. Tidying must remove only this name:
    // changing the mode or truncating would damage the image.
    ASSERT_EQ(link(path("flash.bin").c_str(), (state + "/marks").c_str()), 0);
    write_file(state + "/handoff", "theirs", 0600);
    ASSERT_EQ(chown((state + "/handoff").c_str(), 65534, 65534), 0);
    ASSERT_EQ(make_directory((state + "/left").c_str()), 0);
    ASSERT_EQ(chmod(state.c_str(), 0755), 0);
    const expected<unique_fd> fd = open_state_dir(state.c_str());
    ASSERT_TRUE(fd);
    // Checked before tidying, since opening alone has to bring the mode back from 0755.
    EXPECT_EQ(file_mode(state) & 07777, 0700u);
    ASSERT_EQ(tidy_state_dir(fd->get()), 0) << std::strerror(errno);
    EXPECT_EQ(read_file(state + "/progress"), "records");
    EXPECT_EQ(file_mode(state + "/progress") & 07777, 0600u);
    EXPECT_EQ(file_mode(state + "/lock") & 07777, 0600u);
    for (const char *gone : {"/marks", "/handoff", "/left"})
        EXPECT_NE(access((state + gone).c_str(), F_OK), 0) << gone;
    EXPECT_EQ(read_file(path("flash.bin")), "image");
    EXPECT_EQ(file_mode(path("flash.bin")) & 07777, 0644u);
}

// A look at a missing directory creates nothing. Opening creates it with exactly 0700, although
// this umask alone would leave 0500.
TEST_F(StateDirTest, ItsOwnIsKeptAndNothingIsMadeByALook)
{
    const std::string state = path("state");
    EXPECT_FALSE(look_at_state_dir(state.c_str()));
    EXPECT_NE(access(state.c_str(), F_OK), 0);
    const mode_t umask_before = umask(0277);
    const expected<unique_fd> made = open_state_dir(state.c_str());
    umask(umask_before);
    ASSERT_TRUE(made);
    EXPECT_EQ(file_mode(state) & 07777, 0700u);
    write_file(state + "/records", "kept", 0600);
    // Opening alone deletes nothing, not even a name the run does not use; emptying is left to
    // tidy_state_dir.
    ASSERT_TRUE(open_state_dir(state.c_str()));
    EXPECT_EQ(read_file(state + "/records"), "kept");
    // Only the last part of the path is made. A missing parent is reported as ENOENT.
    const expected<unique_fd> missing = open_state_dir(path("missing/state").c_str());
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.fault().code, ENOENT);
}

// Read as the run reads its own: qemu-user makes up the start time in
// /proc/PID/stat of the emulated process itself, not in its task's.
std::string start_time_of(pid_t pid)
{
    const std::string id = std::to_string(pid);
    const std::string stat = read_file("/proc/" + id + "/task/" + id + "/stat");
    // The command name is in parentheses and may itself contain spaces and ')', so the search is
    // for the last one. Two characters on is field 3, and the loop steps over 19 fields to reach
    // field 22, the start time.
    std::size_t p = stat.rfind(')') + 2;
    for (int field = 3; field < 22; ++field)
        p = stat.find(' ', p) + 1;
    return stat.substr(p, stat.find(' ', p) - p);
}

class HandoffRecordTest : public PrivateFileTest {
  protected:
    // Whether a run finds the record RECORD refusing, and the process it names.
    bool refused(const std::string &record, long *named = nullptr)
    {
        write_file(path("handoff"), record, 0600);
        bool result = false;
        // The record is constructed inside the capture, so the refusal message is caught whether
        // it is printed on construction or by refused().
        const captured c = capture([&] {
            const handoff_record handoff(dir_fd_.get());
            result = handoff.refused();
            return 0;
        });
        const std::string recorded = "The last run's check and patch are still running (process ";
        const std::string left =
            "The last run's check and patch, or what they left running, still run (process ";
        if (result) {
            // rfind from position 0 tests only whether the message starts with the text. stol then
            // reads the number after the prefix and stops at the first character that is not a
            // digit.
            const std::string &prefix = c.err.rfind(left, 0) == 0 ? left : recorded;
            EXPECT_EQ(c.err.rfind(prefix, 0), 0u) << c.err;
            if (named != nullptr)
                *named = std::stol(c.err.substr(prefix.size()));
            said_ = c.err;
        }
        return result;
    }
    // For the short form of record, a process and its start time. A refusal must also name that
    // same process.
    bool refused(pid_t pid, const std::string &start)
    {
        long named = 0;
        const bool result = refused(std::to_string(pid) + " " + start + "\n", &named);
        if (result) {
            EXPECT_EQ(named, pid);
        }
        return result;
    }
    // The message of the last refusal; a call that does not refuse leaves it as it was.
    std::string said_;
};

// A child whose command name is made to trip a parser of /proc/PID/stat.
pid_t odd_child(int ready_fd)
{
    const pid_t child = fork();
    if (child == 0) {
        // The byte is written only after the name is set, so once the parent has read it /proc
        // shows the odd name. A parser that stopped at the first ')' would take the rest of the
        // name for fields.
        prctl(PR_SET_NAME, ") S 1 2 (");
        if (write(ready_fd, "x", 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    return child;
}

TEST_F(HandoffRecordTest, OnlyALiveProcessWithTheRecordedStartTimeCounts)
{
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = odd_child(ready[1]);
    ASSERT_GT(child, 0);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    const std::string start = start_time_of(child);
    EXPECT_TRUE(refused(child, start));
    // The same process number with another start time is a different process that was given the
    // number later.
    EXPECT_FALSE(refused(child, std::to_string(std::stoull(start) + 1)));
    kill(child, SIGKILL);
    // A zombie, not yet reaped: gone.
    siginfo_t info;
    // WNOWAIT leaves the zombie unreaped, so its /proc entry still exists when the record is
    // checked.
    ASSERT_EQ(waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(refused(child, start));
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(refused(child, start));
    close(ready[0]);
    close(ready[1]);
}

// A record of process 0 means none. The caller's own process does not refuse itself, and a record
// that does not parse does not keep a run out.
TEST_F(HandoffRecordTest, NoneRecordedItsOwnAndGarbageDoNotCount)
{
    EXPECT_FALSE(refused(0, "0"));
    EXPECT_FALSE(refused(getpid(), start_time_of(getpid())));
    EXPECT_FALSE(refused("garbage"));
}

// A sleep started with ENVIRONMENT, in a process group of its own
// (new_group) or a session of its own (new_session); running once it is
// seen with it.
pid_t sleeper(const std::string &environment, bool new_group, bool new_session)
{
    const pid_t child = fork();
    if (child == 0) {
        if ((new_group && setpgid(0, 0) != 0) || (new_session && setsid() < 0))
            _exit(1);
        char *const argv[] = {const_cast<char *>("sleep"), const_cast<char *>("30"), nullptr};
        char *const envp[] = {const_cast<char *>(environment.c_str()), nullptr};
        execve("/bin/sleep", argv, envp);
        _exit(127);
    }
    // Until execve succeeds, this file still shows the test's own environment. Waiting for the
    // exact new one, up to 500 times 10 ms, makes sure that sleep is running with the marker
    // before anyone looks for it.
    const std::string environ_path = "/proc/" + std::to_string(child) + "/environ";
    for (int tries = 0; tries < 500 && read_file(environ_path) != environment + '\0'; ++tries)
        usleep(10000);
    return child;
}

// The recorded shell killed while what it started still runs: a process of
// its session, started since, with the record's marker, keeps a run out
// whatever its process group; one without the marker, or a daemon in a
// session of its own, does not.
TEST_F(HandoffRecordTest, WhatTheShellLeftCountsByItsMarker)
{
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t shell = odd_child(ready[1]);
    ASSERT_GT(shell, 0);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    const std::string start = start_time_of(shell);
    // The longer form: process, start time, process group and session. The child was forked
    // without setsid, so the session is the test's own, and the sleepers started below share it
    // unless they ask for a new one.
    const std::string record = std::to_string(shell) + " " + start + " " +
                               std::to_string(getpgrp()) + " " + std::to_string(getsid(0)) + "\n";
    kill(shell, SIGKILL);
    waitpid(shell, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_FALSE(refused(record));
    const std::string marker =
        std::string(handoff_marker_name) + "=" + std::to_string(shell) + " " + start;
    const pid_t unmarked = sleeper("OTHER=1", false, false);
    // The start time with one more digit. The marker has to be compared whole, since a match on
    // its beginning would count this process.
    const pid_t other_shell = sleeper(marker + "1", false, false);
    const pid_t daemon = sleeper(marker, false, true);
    EXPECT_FALSE(refused(record));
    // The only one that should count: it has the exact marker and the recorded session, though its
    // process group is a new one.
    const pid_t left = sleeper(marker, true, false);
    long named = 0;
    EXPECT_TRUE(refused(record, &named));
    EXPECT_EQ(named, left);
    EXPECT_EQ(said_,
              "The last run's check and patch, or what they left running, still run (process " +
                  std::to_string(left) + ", sleep)\n");
    for (const pid_t child : {left, daemon, other_shell, unmarked}) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    EXPECT_FALSE(refused(record));
}

// The inner block ends the record's life, and its destructor overwrites the entry with zeros. The
// record is 64 bytes long whatever its numbers, with the fields first and a space after the last.
TEST_F(HandoffRecordTest, RecordsItselfAndClearsThatWhenItReturns)
{
    {
        handoff_record record(dir_fd_.get());
        ASSERT_FALSE(record.refused());
        record.record_self();
        const std::string recorded = read_file(path("handoff"));
        EXPECT_EQ(recorded.size(), 64u);
        const std::string expected = std::to_string(getpid()) + " " + start_time_of(getpid()) +
                                     " " + std::to_string(getpgrp()) + " " +
                                     std::to_string(getsid(0)) + " ";
        EXPECT_EQ(recorded.substr(0, expected.size()), expected);
        const char *marker = getenv(handoff_marker_name);
        ASSERT_NE(marker, nullptr);
        EXPECT_EQ(std::string(marker), std::to_string(getpid()) + " " + start_time_of(getpid()));
        // The marker stays in the environment otherwise, and children of later tests would inherit
        // it.
        unsetenv(handoff_marker_name);
    }
    EXPECT_EQ(read_file(path("handoff")).substr(0, 8), "0 0 0 0 ");
}

// Run in a child: the dispositions and the mask are the process's own.
TEST(GuardSignals, TheScriptsGetTheLaunchersSignalStateBack)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Sets up a launcher with SIGTERM blocked, SIGHUP and SIGINT ignored and SIGPIPE at its
        // default. The child reports through its exit status, a different number for each check,
        // since a failed expectation in it would not reach the parent's results.
        sigset_t launcher_mask;
        sigemptyset(&launcher_mask);
        sigaddset(&launcher_mask, SIGTERM);
        sigprocmask(SIG_SETMASK, &launcher_mask, nullptr);
        std::signal(SIGHUP, SIG_IGN);
        std::signal(SIGINT, SIG_IGN); // a background job's
        std::signal(SIGPIPE, SIG_DFL);
        launcher_signals launcher;
        guard_signals(&launcher);
        struct sigaction now;
        sigaction(SIGHUP, nullptr, &now);
        if (now.sa_handler != SIG_IGN) // an ignored hangup stays ignored
            _exit(1);
        sigaction(SIGPIPE, nullptr, &now);
        // SIGPIPE needs a handler of its own. SIG_IGN would be kept across exec and passed to the
        // scripts, while a handler is reset to the default.
        if (now.sa_handler == SIG_DFL || now.sa_handler == SIG_IGN)
            _exit(2);
        sigset_t mask;
        {
            // Blocks the listed signals for this block only. Afterwards the earlier mask must be
            // back: SIGUSR1 free, and SIGTERM still blocked as the launcher had it.
            const signal_hold hold;
            sigprocmask(SIG_SETMASK, nullptr, &mask);
            for (const int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGALRM, SIGHUP, SIGQUIT,
                                  SIGPIPE, SIGCHLD, SIGTSTP})
                if (!sigismember(&mask, sig))
                    _exit(3);
        }
        sigprocmask(SIG_SETMASK, nullptr, &mask);
        if (sigismember(&mask, SIGUSR1) || !sigismember(&mask, SIGTERM))
            _exit(4);
        raise(SIGPIPE); // passed over
        prepare_handoff(launcher);
        sigaction(SIGHUP, nullptr, &now);
        if (now.sa_handler != SIG_IGN)
            _exit(5);
        sigaction(SIGPIPE, nullptr, &now);
        if (now.sa_handler != SIG_DFL)
            _exit(6);
        sigaction(SIGINT, nullptr, &now);
        if (now.sa_handler != SIG_IGN)
            _exit(8);
        sigprocmask(SIG_SETMASK, nullptr, &mask);
        if (!sigismember(&mask, SIGTERM) || sigismember(&mask, SIGINT))
            _exit(7);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Fails if a signal ended the child, as the raised SIGPIPE would have done at its default
    // disposition.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
