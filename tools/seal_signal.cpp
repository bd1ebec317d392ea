#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "seal_signal.hpp"

namespace {

volatile std::sig_atomic_t stop_signal = 0;

constexpr int caught[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void on_stop(int signal_number)
{
    if (stop_signal == 0)
        stop_signal = signal_number;
}

} // namespace

expected<void> catch_interruptions()
{
    struct sigaction action = {};
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    // Reads and writes go on; the run stops at its next safe point.
    action.sa_flags = SA_RESTART;
    for (const int signal_number : caught) {
        struct sigaction old = {};
        if (sigaction(signal_number, nullptr, &old) != 0)
            return errno_error(errno, "sigaction");
        // Started with the signal ignored (nohup, say): it stays ignored.
        if (old.sa_handler == SIG_IGN)
            continue;
        if (sigaction(signal_number, &action, nullptr) != 0)
            return errno_error(errno, "sigaction");
    }
    return {};
}

int interrupted()
{
    return stop_signal;
}

void die_by_interruption()
{
    const int signal_number = stop_signal;
    std::fflush(stdout);
    std::signal(signal_number, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal_number);
    // Should the signal not end the process after all.
    // cppcheck-suppress unreachableCode
    _exit(128 + signal_number);
}
