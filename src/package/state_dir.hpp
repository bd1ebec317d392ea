// The run's state on the RAM disk, under one name: a directory of root's own,
// mode 0700, that holds the lock, the hand-off record and the records. The
// RAM disk may be writable by anyone; inside this directory nobody else can
// make, link or squat a name.
#pragma once

#include <sys/stat.h>

#include "base/fd.hpp"

constexpr const char state_dir_path[] = "/mnt/ramdisk/.pkg-unpack";
// The files of the run's own in it.
constexpr const char lock_file_name[] = "lock";
constexpr const char handoff_file_name[] = "handoff";

// Finds the state directory at PATH or makes it. Whatever is there that is
// not a directory of the effective user's with mode 0700 is removed whole,
// without following anything, and the directory made anew; nothing is moved
// aside. Returns the directory's descriptor, or an empty one with errno set
// (ENOENT when PATH's parent is missing).
unique_fd open_state_dir(const char *path);

// Opens PATH for looking only: the run's own directory, or an empty
// descriptor with errno set. Nothing is made, moved or removed.
unique_fd look_at_state_dir(const char *path);

// The run's state directory, held until the process ends: opened by
// open_run_state_dir, -1 before or when none could be had.
int open_run_state_dir(const char *path);
int state_dir_fd();

// Removes NAME in DIR_FD whole: a directory with everything below it, through
// descriptors, never following a link and never entering another file
// system. Returns 0 (also when nothing is there), or -1 with errno set.
int remove_whole(int dir_fd, const char *name);
