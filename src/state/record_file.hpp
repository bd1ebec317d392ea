// What the records and the marks share: their files in the state directory,
// and the room made in them ahead of time.
#pragma once

#include <sys/types.h>

#include "base/error.hpp"
#include "format/sealed.hpp"

constexpr int cipher_block = sealed_block;

// Opens name in the state directory dir only if it is a regular file of
// root's own; anything else under the name is removed, unless flags only
// read. Returns the descriptor, or -1 with errno set.
[[nodiscard]] int open_record_file(int dir, const char *name, int flags);

// Writes length zero bytes at offset: room made now is never wanted later.
// Returns 0, or -1 with errno set.
[[nodiscard]] int write_zeros(int fd, off_t at, long long length);

// A failure of the records or the marks: its errno alone. The one caller
// that prints says what failed in its own words.
[[nodiscard]] inline error record_error(int code)
{
    return errno_error(code, {});
}
