// How every part of pkg-seal reports a fault: one line on standard error.
#pragma once

#include <string>

#include "base/error.hpp"

// "pkg-seal: WHAT: strerror(err)" on standard error.
void report(const std::string &what, int err);
// "pkg-seal: WHAT: TEXT" on standard error.
void note(const std::string &what, const char *text);
// "pkg-seal: " and the error described, on standard error.
void report(const error &e);
