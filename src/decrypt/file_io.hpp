// File helpers shared by the walk and the decryption.
#pragma once

#include <cstdio>
#include <sys/stat.h>
#include <sys/types.h>

// Opens name, relative to dirfd, for reading and writing, once seen (its
// status taken without following a link) has shown a regular file there:
// never through a link, never blocking, never as a controlling terminal,
// close-on-exec. The opened file must be the inode that was seen, else it is
// left alone. path names the entry in messages. Returns the descriptor with
// *status filled, or -1 after reporting "Open file fail", "Unable to stat
// file" or "Changed while being opened, left alone".
[[nodiscard]] int open_seen_file(int dirfd, const char *name, const struct stat &seen,
                                 const char *path, struct stat *status);

// Looks at path without following a link and opens it as open_seen_file
// does, only if it is a regular file: anything else ("Not a regular file") is
// never opened, so no device driver sees an open. Returns the descriptor or
// -1 after reporting.
[[nodiscard]] int open_regular_fd(const char *path, struct stat *status);
