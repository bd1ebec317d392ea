// File helpers shared by load_file, store_file and the decryption.
#pragma once

#include <cstdio>
#include <sys/stat.h>
#include <sys/types.h>

// Bytes that decrypt_file_in_place reads, decrypts and writes back at a time:
// its whole memory demand for a file, whatever the file's size.
constexpr int decrypt_chunk_size = 256 * 1024;

// Prints a message that ends in "(%d:%s)\n" with errno saved by the caller.
void print_errno_message(const char *format, int saved_errno);

// Opens path with flags, never through a symbolic link, never blocking on a
// FIFO, close-on-exec, and fills status. Refuses anything that is not a
// regular file. Returns the descriptor, or -1 after reporting
// "Open file fail", "Unable to stat file" or "Not a regular file".
int open_regular_fd(const char *path, int flags, struct stat *status);

// Reads up to length bytes at offset, going on after short reads. Returns the
// count read, short only at the end of the file, or -1 with errno set.
long read_at(int fd, unsigned char *data, long length, off_t offset);

// Writes length bytes at offset, going on after short writes. Returns 0, or
// -1 with errno set and *written holding what did reach the file.
int write_at(int fd, const unsigned char *data, long length, off_t offset, long *written);
