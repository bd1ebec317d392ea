// All console output of pkg-unpack and pkg-seal: each function names the
// stream it writes, and its format is checked where it is called.
// tests/docs/messages.sh lists every text handed to these.
#pragma once

#define PKG_PRINTF_LIKE(format_index, first_arg)                                                   \
    __attribute__((format(printf, format_index, first_arg)))

// Standard output: pkg-unpack's account of its run, pkg-seal's results.
void to_stdout(const char *format, ...) PKG_PRINTF_LIKE(1, 2);
// Standard error: faults, warnings and refusals.
void to_stderr(const char *format, ...) PKG_PRINTF_LIKE(1, 2);

// "WHAT (ERRNO:TEXT)" and a newline on standard output, for errno saved by
// the caller.
void print_errno_message(const char *what, int saved_errno);
