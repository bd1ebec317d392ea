// What guards one run as a process: the standard descriptors, the signal
// dispositions, the lock that keeps a second run out, and the state the
// hand-off leaves to the package's scripts.
#pragma once

// Exit status of a run that found another one in progress.
constexpr int run_busy_status = 75;
// Exit status of a run whose hand-off could not start the shell.
constexpr int handoff_failed_status = 127;

// Opens any of descriptors 0, 1 and 2 that is closed on /dev/null, so that
// no file the run opens can take their place. Returns 0, or -1 when
// /dev/null itself cannot be opened.
int guard_standard_descriptors();

// A write to a reader that is gone, and the hangup of the terminal that
// started the run, no longer end it. A handler, not SIG_IGN: every exec, the
// shells of system() and the hand-off included, gets the default again.
void guard_signals();

// Where the run lock lives, and the file that holds it there.
constexpr const char run_lock_dir[] = "/mnt/ramdisk";
constexpr const char run_lock_path[] = "/mnt/ramdisk/.pkg-unpack.lock";

// The run lock: an exclusive flock on a file of root's own, taken without
// waiting. busy() says that another run holds it, after saying so on
// standard error; a lock that cannot be had for any other reason is passed
// over and the run goes on without it. Held until the owner goes, or until
// the hand-off, which does not inherit it: a lock inherited by a daemon that
// the package's scripts start would keep every later upgrade out.
class run_lock {
  public:
    explicit run_lock(const char *path);
    ~run_lock();
    run_lock(const run_lock &) = delete;
    run_lock &operator=(const run_lock &) = delete;
    bool busy() const { return busy_; }

  private:
    int fd_ = -1;
    bool busy_ = false;
};

// Before the hand-off: flushes the streams and reopens on /dev/null any
// output whose reader is gone, so that the scripts' first write does not
// kill them; an output that still has a reader is left as it is. The
// termination signals get their default dispositions back, unblocked.
void prepare_handoff();
