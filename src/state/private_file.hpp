// A file of the run's own in its state directory (the lock, the hand-off
// record, the records). Nobody else can make, link or squat a name in that
// directory, so whatever is found under the name is either the run's own
// file or removed.
#pragma once

#include <sys/stat.h>

// The run's own: a regular file of the effective user's with one name. A
// second name could be flash.bin's, which the run would then write.
[[nodiscard]] bool is_private_file(const struct stat &status);

// Opens NAME in DIR_FD, the state directory, for reading and writing: a
// private file, made with mode 0600 when missing, its mode set back to 0600
// otherwise. Anything else under the name (a directory, a device node, a
// FIFO, a link, another user's file) is never opened: it is removed whole
// and the file made anew. A file of the run's own with more names may be a
// lock that is held: it is locked first (EWOULDBLOCK when it is held) and
// only then removed. The descriptor is close-on-exec. Returns it, or -1 with
// errno set.
[[nodiscard]] int open_private_file(int dir_fd, const char *name);

// Keeps NAME in DIR_FD when it is a private file, its mode set back to 0600.
// Returns 0 then, or -1 with errno set (ENOENT when nothing is there, EMLINK
// for the run's own file with more names, EPERM when something else is),
// having changed nothing.
[[nodiscard]] int keep_private_file(int dir_fd, const char *name);
