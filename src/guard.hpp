// What guards one run as a process: the standard descriptors, the signal
// dispositions, the lock that keeps a second run out, the record that keeps
// it out while the first run's scripts still run, and the state the hand-off
// leaves to the package's scripts.
#pragma once

#include <csignal>

// Exit status of a run that stood back: another run or its hand-off in
// progress, or no lock to be had.
constexpr int run_busy_status = 75;
// Exit status of a run whose hand-off could not start the shell.
constexpr int handoff_failed_status = 127;

// Opens any of descriptors 0, 1 and 2 that is closed on /dev/null, so that
// no file the run opens can take their place. Returns 0, or -1 when
// /dev/null itself cannot be opened.
int guard_standard_descriptors();

// The launcher's signal state: the signals it ignores, and its mask. What a
// program inherits through an exec is no more than that, since a handler
// goes back to the default. Given back to the package's scripts at the
// hand-off.
struct launcher_signals {
    sigset_t ignored;
    sigset_t mask;
};

// A write to a reader that is gone, and the hangup of the terminal that
// started the run, no longer end it: a handler, unless the launcher ignores
// the signal already, in which case it stays ignored. Saves the launcher's
// state in LAUNCHER first.
void guard_signals(launcher_signals *launcher);

// Where the run lock lives, and the files of the run's own there.
constexpr const char run_lock_dir[] = "/mnt/ramdisk";
constexpr const char run_lock_path[] = "/mnt/ramdisk/.pkg-unpack.lock";
constexpr const char handoff_record_path[] = "/mnt/ramdisk/.pkg-unpack.handoff";

// The run lock: an exclusive flock on a file of root's own, taken without
// waiting. refused() says that the run must stand back, after saying why on
// standard error: another run holds the lock, or no lock can be had although
// the RAM disk is there (read-only, no room for the file, ...). Without a
// RAM disk at all the run goes on unlocked. Held until the owner goes, or
// until the hand-off, which does not inherit it: a lock inherited by a
// daemon that the package's scripts start would keep every later upgrade
// out.
class run_lock {
  public:
    explicit run_lock(const char *path);
    ~run_lock();
    run_lock(const run_lock &) = delete;
    run_lock &operator=(const run_lock &) = delete;
    bool refused() const { return refused_; }

  private:
    int fd_ = -1;
    bool refused_ = false;
};

// The hand-off record: the process id and start time of the last hand-off,
// since its shell (or the script it became) outlives the lock. Read under
// the lock: refused() says that the process it names is still there, with
// that start time and not a zombie, or that the record cannot be read, after
// saying so on standard error. Without /proc nothing is recorded or found. record_self() writes the
// run's own process right before the exec, which keeps both; a record of its own left after a
// failed exec is cleared when the owner goes.
class handoff_record {
  public:
    explicit handoff_record(const char *path);
    ~handoff_record();
    handoff_record(const handoff_record &) = delete;
    handoff_record &operator=(const handoff_record &) = delete;
    bool refused() const { return refused_; }
    void record_self();

  private:
    const char *path_;
    int fd_ = -1;
    bool refused_ = false;
    bool recorded_ = false;
};

// Before the hand-off: flushes the streams and reopens on /dev/null any
// output whose reader is gone, so that the scripts' first write does not
// kill them; an output that still has a reader is left as it is. The signal
// dispositions and the mask go back to what the launcher gave.
void prepare_handoff(const launcher_signals &launcher);
