// Holds off every signal that can be held while a file is being rewritten,
// so that none leaves a file part decrypted: those that end a run act once
// the file is whole again, when the hold ends. SIGKILL and SIGSTOP cannot
// be held.
#pragma once

#include <csignal>

class signal_hold {
  public:
    signal_hold()
    {
        sigset_t held;
        sigfillset(&held);
        sigprocmask(SIG_BLOCK, &held, &before_);
    }
    ~signal_hold() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
    signal_hold(const signal_hold &) = delete;
    signal_hold &operator=(const signal_hold &) = delete;

  private:
    sigset_t before_;
};
