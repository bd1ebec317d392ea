// SIGINT, SIGTERM and SIGHUP stop a run at its next safe point: every step
// that makes or replaces files looks at interrupted() and unwinds through its
// failure path, which removes what the run made and puts back what it
// replaced; main then dies by the signal.
#pragma once

#include "base/error.hpp"

// Installs the handlers.
[[nodiscard]] expected<void> catch_interruptions();

// The signal that asked the run to stop, or 0.
[[nodiscard]] int interrupted();

// Dies by the signal that interrupted the run, with its default action.
[[noreturn]] void die_by_interruption();
