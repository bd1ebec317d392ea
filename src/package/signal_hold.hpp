// Holds off the signals that ask a run to end while a file is being
// rewritten, so that none leaves a file part decrypted: they act once the
// file is whole again, when the hold ends.
#pragma once

#include <csignal>

class signal_hold {
  public:
    signal_hold()
    {
        sigset_t held;
        sigemptyset(&held);
        sigaddset(&held, SIGTERM);
        sigaddset(&held, SIGINT);
        sigaddset(&held, SIGQUIT);
        sigprocmask(SIG_BLOCK, &held, &before_);
    }
    ~signal_hold() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
    signal_hold(const signal_hold &) = delete;
    signal_hold &operator=(const signal_hold &) = delete;

  private:
    sigset_t before_;
};
