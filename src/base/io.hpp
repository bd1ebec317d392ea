// The one full read and the one full write: both go on after short transfers
// and EINTR. Whoever needs the fault tests' I/O seam passes its calls in.
#pragma once

#include <cstddef>
#include <sys/types.h>
#include <unistd.h>

using pread_call = ssize_t (*)(int, void *, size_t, off_t);
using pwrite_call = ssize_t (*)(int, const void *, size_t, off_t);

// Reads up to length bytes at offset. Returns the count read, short only at
// the end of the file, or -1 with errno set.
long read_full_at(int fd, void *data, long length, off_t offset, pread_call call = ::pread);

// One read of up to length bytes at offset, again after EINTR alone: a
// regular file's read comes back short only at its end, so a short count
// needs no second call to say so. Returns the count, or -1 with errno set.
long read_once_at(int fd, void *data, long length, off_t offset, pread_call call = ::pread);

// Writes length bytes at offset. Returns 0, or -1 with errno set (EIO when a
// write took nothing); *written, when given, holds what did reach the file.
int write_full_at(int fd, const void *data, long length, off_t offset, long *written = nullptr,
                  pwrite_call call = ::pwrite);

// The same at the descriptor's own position, for pipes and streams.
long read_full(int fd, void *data, long length);
int write_full(int fd, const void *data, long length);

// Reads the small file path (a /proc entry, say) into text, at most cap - 1
// bytes, and ends it with a NUL. Returns the count read, or -1 with errno
// set; an empty file reads as 0.
long read_small_file(const char *path, char *text, long cap);
