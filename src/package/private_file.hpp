// A file of the run's own on the RAM disk (the lock, the hand-off record):
// whatever else is found under its name is set aside, never opened.
#pragma once

// Opens PATH for reading and writing as the effective user's own regular
// file of mode 0600 with a single name, making it when it is missing.
// Anything else under the name (a directory, a device node, a FIFO, a
// socket, a link, another user's file, other modes, a second name of
// another file) is not opened: a directory is renamed to PATH.aside.N (N
// from 0 up, the first that is free), anything else removed, and the file
// made anew. The descriptor is close-on-exec. Returns it, or -1 with errno
// set.
int open_private_file(const char *path);
