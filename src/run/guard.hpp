// What guards one run as a process: the standard descriptors, the signal
// dispositions, the lock that keeps a second run out, the record that keeps
// it out while the first run's scripts still run, and the state the hand-off
// leaves to the package's scripts.
#pragma once

#include <csignal>

#include "state/state_dir.hpp"

// Opens any of descriptors 0, 1 and 2 that is closed on /dev/null, so that
// no file the run opens can take their place. Returns 0, or -1 when
// /dev/null itself cannot be opened.
[[nodiscard]] int guard_standard_descriptors();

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

// The lock of the versions before the state directory, still taken beside
// the new one: an older pkg-unpack knows no other, and must not run beside
// this one.
constexpr const char old_lock_name[] = ".pkg-unpack.lock";

// The run lock: an exclusive flock on the lock file in the state directory
// DIR, opened or made at STATE_PATH for the run (open_run_state_dir), taken
// without waiting; then the older versions' lock beside it, when it is there
// as root's own with one name and nobody else can rename the RAM disk's
// entries. Once both are held, the state directory is tidied
// (tidy_state_dir), and a RAM disk whose entries others can rename is said
// once. refused() says that the run must stand back, after saying why on
// standard error: another run holds a lock, someone keeps making the state
// directory's name, or no lock can be had although the RAM disk is there
// (read-only, no room for the directory or the file, ...). Without a RAM
// disk at all the run goes on unlocked. Held until the owner goes, or until
// the hand-off, which does not inherit it: a lock inherited by a daemon that
// the package's scripts start would keep every later upgrade out.
class run_lock {
  public:
    run_lock(const state_dir &dir, const char *state_path);
    ~run_lock();
    run_lock(const run_lock &) = delete;
    run_lock &operator=(const run_lock &) = delete;
    [[nodiscard]] bool refused() const { return refused_; }

  private:
    int fd_ = -1;
    int old_fd_ = -1;
    bool refused_ = false;
};

// The variable that record_self puts in the environment of the hand-off:
// "PID START" of the record. What check and patch start inherits it.
constexpr const char handoff_marker_name[] = "PKG_UNPACK_HANDOFF";

// The hand-off record, in the state directory DIR_FD: the process id, start
// time, process group and session of the last hand-off, since its shell (or
// the script it became) outlives the lock. Read under the lock: refused()
// says that the hand-off still runs, after saying so on standard error, or
// that the record cannot be read. The hand-off runs while the process it
// names is there with that start time and not a zombie, or, once that one is
// gone (a supervisor killed the shell), while a process started since then
// is left in its session with the record's marker in its environment: what
// the shell started and left behind, in whatever process group, patch among
// them. A daemon leaves the session when it calls setsid. Without /proc
// nothing is recorded or found; with no directory (DIR_FD -1, no RAM disk)
// neither. record_self() writes the run's own process right before the
// exec, which keeps all four, and sets the marker; a record of its own left
// after a failed exec is cleared when the owner goes.
class handoff_record {
  public:
    explicit handoff_record(int dir_fd);
    ~handoff_record();
    handoff_record(const handoff_record &) = delete;
    handoff_record &operator=(const handoff_record &) = delete;
    [[nodiscard]] bool refused() const { return refused_; }
    void record_self();

  private:
    int fd_ = -1;
    bool refused_ = false;
    bool recorded_ = false;
};

// Before the hand-off: flushes the streams and reopens on /dev/null any
// output whose reader is gone, so that the scripts' first write does not
// kill them; an output that still has a reader is left as it is. The signal
// dispositions and the mask go back to what the launcher gave.
void prepare_handoff(const launcher_signals &launcher);
