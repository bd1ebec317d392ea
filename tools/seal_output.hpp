// How every part of pkg-seal reports a fault: one line on standard error,
// said where it happens or carried up as an error (base/error.hpp) and said
// once by the caller that decides what the run does next.
#pragma once

#include <string>

#include "base/error.hpp"
#include "base/fd.hpp"

// "pkg-seal: WHAT: strerror(err)" on standard error.
void report(const std::string &what, int err);
// "pkg-seal: WHAT: TEXT" on standard error.
void note(const std::string &what, const char *text);
// A fault without an errno, carried up as an error and said as note() says
// it: "WHAT: TEXT".
error noted(const std::string &what, const char *text);
// "pkg-seal: " and the error described, on standard error: where a fault
// carried up as an error is said, once.
void report(const error &e);
// The descriptor opened, or -1 after saying why it was not: for the callers
// that go on by -1.
[[nodiscard]] int opened_or_said(expected<unique_fd> opened);
// 0 when done, or -1 after saying why not.
[[nodiscard]] int done_or_said(const expected<void> &done);
