#include "base/output.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// printf-like on purpose: its format is checked at every call.
void to_stdout(const char *format, ...) // NOLINT(cert-dcl50-cpp)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
}

void to_stderr(const char *format, ...) // NOLINT(cert-dcl50-cpp)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void print_errno_message(const char *what, int saved_errno)
{
    to_stdout("%s (%d:%s)\n", what, saved_errno, std::strerror(saved_errno));
}
