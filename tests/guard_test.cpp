// The run's guards: its private files, the hand-off record and the signal
// state the scripts are handed.
#include "guard.hpp"
#include "package/private_file.hpp"
#include "package/signal_hold.hpp"
#include "test_support.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class PrivateFileTest : public temp_dir_test {};

// Pairs a description with a function that puts that kind of thing at a path. The function returns
// 0, or something else with errno set when this process can't make it.
struct squatter {
    const char *what;
    int (*make)(const char *path);
};

int make_directory(const char *path)
{
    if (mkdir(path, 0700) != 0)
        return -1;
    // Something inside the directory, so the test can tell that it was moved whole and not
    // emptied.
    write_file(std::string(path) + "/inside", "kept");
    return 0;
}
int make_fifo(const char *path)
{
    return mkfifo(path, 0600);
}
int make_device(const char *path)
{
    // Device 1, 3 is the null device on Linux. Making a node needs privileges, so an ordinary
    // user's run skips this case.
    return mknod(path, S_IFCHR | 0600, makedev(1, 3));
}
int make_link(const char *path)
{
    // The target does not exist, so code that followed the link would find nothing there.
    return symlink("/nowhere", path);
}
int make_wide_open(const char *path)
{
    write_file(path, "x", 0666);
    // The umask may have removed bits when the file was created; chmod is not subject to it.
    return chmod(path, 0666);
}
int make_other_users(const char *path)
{
    write_file(path, "x", 0600);
    // Giving a file to another user needs privileges too, so this case is also skipped without
    // them.
    return chown(path, 65534, 65534);
}
int make_second_name(const char *path)
{
    const std::string other = std::string(path) + ".other";
    write_file(other, "someone else's", 0600);
    // A hard link: the path is then an ordinary file with mode 0600 and the right owner, and only
    // its link count of 2 gives it away.
    return link(other.c_str(), path);
}

TEST_F(PrivateFileTest, WhateverSquatsTheNameIsSetAsideAndTheFileMadeAnew)
{
    const squatter squatters[] = {
        {"directory", make_directory},       {"FIFO", make_fifo},
        {"device node", make_device},        {"symbolic link", make_link},
        {"mode 0666", make_wide_open},       {"another user's file", make_other_users},
        {"a second name", make_second_name},
    };
    for (const squatter &s : squatters) {
        SCOPED_TRACE(s.what);
        // The description also serves as the file name, which keeps the cases apart in the one
        // directory.
        const std::string name = path(s.what);
        if (s.make(name.c_str()) != 0) {
            // A case that can't be set up is reported and passed over; it does not fail the test.
            std::printf("not tried (%s): %s\n", s.what, std::strerror(errno));
            continue;
        }
        const int fd = open_private_file(name.c_str());
        ASSERT_GE(fd, 0) << std::strerror(errno);
        struct stat status;
        ASSERT_EQ(fstat(fd, &status), 0);
        close(fd);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        // The mask 07777 covers the set-ID and sticky bits as well, so none of them may be set
        // either.
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        EXPECT_EQ(status.st_uid, geteuid());
        // One name and no content show that this is a new file and not the squatter with its mode
        // or owner corrected.
        EXPECT_EQ(status.st_nlink, 1u);
        EXPECT_EQ(status.st_size, 0);
        if (s.make == make_directory) {
            // What was in the way is renamed to NAME.aside.0, not deleted, and its contents go
            // with it.
            EXPECT_EQ(read_file(name + ".aside.0/inside"), "kept");
        }
        if (s.make == make_second_name) {
            // The file's other name still has its content, so nothing was truncated through the
            // shared inode.
            EXPECT_EQ(read_file(name + ".other"), "someone else's");
        }
    }
}

TEST_F(PrivateFileTest, ItsOwnFileIsKeptAndAMissingOneMadeWhateverTheUmask)
{
    // With this umask a plain creation with 0600 would end up as 0400. Finding 0600 below shows
    // that the mode doesn't depend on the umask. The old one is restored before the first
    // assertion, so a failure can't leave it set for later tests.
    const mode_t umask_before = umask(0277);
    const int made = open_private_file(path("f").c_str());
    umask(umask_before);
    ASSERT_GE(made, 0);
    ASSERT_EQ(write(made, "kept", 4), 4);
    close(made);
    EXPECT_EQ(file_mode(path("f")) & 07777, 0600u);
    // The second call finds a file that already meets the conditions, so it must open that one and
    // keep its content.
    const int again = open_private_file(path("f").c_str());
    ASSERT_GE(again, 0);
    close(again);
    EXPECT_EQ(read_file(path("f")), "kept");
    EXPECT_EQ(fcntl(again, F_GETFD), -1);
}

TEST_F(PrivateFileTest, NoDirectoryToMakeItIn)
{
    errno = 0;
    EXPECT_EQ(open_private_file(path("missing/f").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

// Read as the run reads its own: qemu-user makes up the start time in
// /proc/PID/stat of the emulated process itself, not in its task's.
std::string start_time_of(pid_t pid)
{
    const std::string id = std::to_string(pid);
    const std::string stat = read_file("/proc/" + id + "/task/" + id + "/stat");
    // The command name stands in parentheses and may itself contain spaces and parentheses, so
    // only the last ')' marks its end. Two characters further on, field 3 begins.
    std::size_t p = stat.rfind(')') + 2;
    // Each round skips one field, so 19 rounds lead from field 3 to field 22, the start time.
    for (int field = 3; field < 22; ++field)
        p = stat.find(' ', p) + 1;
    return stat.substr(p, stat.find(' ', p) - p);
}

class HandoffRecordTest : public temp_dir_test {
  protected:
    // Whether a run finds the record naming PID with START refusing.
    bool refused(pid_t pid, const std::string &start)
    {
        write_file(path("record"), std::to_string(pid) + " " + start + "\n", 0600);
        bool result = false;
        const captured c = capture([&] {
            const handoff_record record(path("record").c_str());
            // Taken out through a variable, because the record lives only as long as the lambda.
            result = record.refused();
            return 0;
        });
        if (result) {
            EXPECT_EQ(c.err, "The last run's check and patch are still running (process " +
                                 std::to_string(pid) + ")\n");
        }
        return result;
    }
};

// A child whose command name is made to trip a parser of /proc/PID/stat.
pid_t odd_child(int ready_fd)
{
    const pid_t child = fork();
    if (child == 0) {
        // The stat line then contains "() S 1 2 ()". A parser that stops at the first ')' would
        // take the rest of the name for the state and the fields after it.
        prctl(PR_SET_NAME, ") S 1 2 (");
        // Sent only after the renaming, so once the parent has read this byte the odd name is in
        // place.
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
    // The same process number with another start time stands for a number that was reused by a
    // later process.
    EXPECT_FALSE(refused(child, std::to_string(std::stoull(start) + 1)));
    kill(child, SIGKILL);
    // A zombie, not yet reaped: gone.
    siginfo_t info;
    // WNOWAIT waits for the child's death but leaves it a zombie. Its entry in /proc still exists
    // then, with the same start time, so those two alone would wrongly count it as running.
    ASSERT_EQ(waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(refused(child, start));
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(refused(child, start));
    close(ready[0]);
    close(ready[1]);
}

TEST_F(HandoffRecordTest, NoneRecordedItsOwnAndGarbageDoNotCount)
{
    // Process 0 with start time 0 means that nothing is recorded; it is also what a cleared record
    // starts with.
    EXPECT_FALSE(refused(0, "0"));
    // A record that names the running process itself must not make it refuse its own run.
    EXPECT_FALSE(refused(getpid(), start_time_of(getpid())));
    write_file(path("record"), "garbage", 0600);
    const handoff_record record(path("record").c_str());
    EXPECT_FALSE(record.refused());
}

TEST_F(HandoffRecordTest, RecordsItselfAndClearsThatWhenItReturns)
{
    {
        // The inner block ends the record's life before the last check, since its destructor does
        // the clearing.
        handoff_record record(path("record").c_str());
        ASSERT_FALSE(record.refused());
        record.record_self();
        const std::string recorded = read_file(path("record"));
        EXPECT_EQ(recorded.size(), 32u);
        EXPECT_EQ(recorded.substr(0, recorded.find(' ')), std::to_string(getpid()));
        // Compared as numbers, so padding around the recorded value makes no difference.
        EXPECT_EQ(std::stoull(recorded.substr(recorded.find(' ') + 1)),
                  std::stoull(start_time_of(getpid())));
    }
    EXPECT_EQ(read_file(path("record")).substr(0, 4), "0 0 ");
}

// Run in a child: the dispositions and the mask are the process's own.
TEST(GuardSignals, TheScriptsGetTheLaunchersSignalStateBack)
{
    // Test assertions in the child would not reach the parent, so each failed check exits with its
    // own code, from 1 to 8, and the parent expects 0.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sigset_t launcher_mask;
        sigemptyset(&launcher_mask);
        // The launcher has SIGTERM blocked. That must survive both the hold and the hand-off, so
        // it tells restoring the old mask from merely clearing it.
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
        // The default action would end the process, and an ignored signal would stay ignored in
        // programs started later, so a handler of its own is expected here.
        if (now.sa_handler == SIG_DFL || now.sa_handler == SIG_IGN)
            _exit(2);
        sigset_t mask;
        {
            // The ten signals listed below must be blocked while this object is in scope.
            const signal_hold hold;
            sigprocmask(SIG_SETMASK, nullptr, &mask);
            for (const int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGALRM, SIGHUP, SIGQUIT,
                                  SIGPIPE, SIGCHLD, SIGTSTP})
                if (!sigismember(&mask, sig))
                    _exit(3);
        }
        sigprocmask(SIG_SETMASK, nullptr, &mask);
        // After the hold, SIGUSR1 is open again while SIGTERM is still blocked, as the launcher
        // had it.
        if (sigismember(&mask, SIGUSR1) || !sigismember(&mask, SIGTERM))
            _exit(4);
        // Under the default action this would kill the child, and WIFEXITED in the parent would be
        // false.
        raise(SIGPIPE); // passed over
        // From here on the dispositions and the mask must be the launcher's again: SIGHUP and
        // SIGINT ignored, SIGPIPE at its default, SIGTERM blocked and SIGINT not.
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
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
