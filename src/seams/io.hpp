// I/O seam: the program links io.cpp, the tests link a stand-in that can make
// any single read, write, truncation or mode change fail.
#pragma once

#include <sys/types.h>

[[nodiscard]] ssize_t pkg_pread(int fd, void *data, size_t length, off_t offset);
[[nodiscard]] ssize_t pkg_pwrite(int fd, const void *data, size_t length, off_t offset);
[[nodiscard]] int pkg_ftruncate(int fd, off_t length);
[[nodiscard]] int pkg_fchmod(int fd, mode_t mode);
