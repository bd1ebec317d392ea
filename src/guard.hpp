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

// Takes the run lock on dir without waiting. Returns 0 when it is held or
// cannot be had for another reason than a run holding it (the run goes on
// without it), -1 after saying on standard error that another run holds it.
// The lock is released at the hand-off: a lock inherited by a daemon the
// package's scripts start would keep every later upgrade out.
int take_run_lock(const char *dir);

// Before the hand-off: flushes the streams and reopens on /dev/null any
// output whose reader is gone, so that the scripts' first write does not
// kill them. An output that still has a reader is left as it is.
void prepare_handoff();
