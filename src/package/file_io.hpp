// Whole-file helpers shared by load_file, store_file and the decryption.
#pragma once

#include <cstdio>

// Prints a message that ends in "(%d:%s)\n" with errno saved by the caller.
void print_errno_message(const char *format, int saved_errno);

// Creates or truncates path (never through a symbolic link, never a special
// file) and writes length bytes, 0 allowed. Reports its own failures.
int write_whole_file(const char *path, const unsigned char *data, int length);
