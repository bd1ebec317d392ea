// I/O seam: the program links io.cpp, the tests link a stand-in that can make
// any single read, write, truncation or mode change fail.
#pragma once

#include <sys/types.h>

ssize_t pkg_pread(int fd, void *data, size_t length, off_t offset);
ssize_t pkg_pwrite(int fd, const void *data, size_t length, off_t offset);
int pkg_ftruncate(int fd, off_t length);
int pkg_fchmod(int fd, mode_t mode);
