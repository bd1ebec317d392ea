#include "base/output.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void to_stdout(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
}

void to_stderr(const char *format, ...)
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
