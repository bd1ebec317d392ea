// A file of the run's own in its state directory (the lock, the hand-off
// record). Nobody else can make, link or squat a name in that directory, so
// whatever is found under the name is either the run's own file or removed.
#pragma once

// Opens NAME in DIR_FD, the state directory, for reading and writing: the
// effective user's regular file, made with mode 0600 when missing. A file of
// the run's own is kept as it is, a second name included: a lock file may be
// held, and is never replaced. Anything else under the name (a directory, a
// device node, a FIFO, a socket, a link, another user's file) is never
// opened: it is removed whole and the file made anew. The descriptor is
// close-on-exec. Returns it, or -1 with errno set.
int open_private_file(int dir_fd, const char *name);
