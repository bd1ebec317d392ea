// The run's state on the RAM disk, under one name: a directory of root's own,
// mode 0700, that holds the lock, the hand-off record and the records. The
// RAM disk may be writable by anyone; inside this directory nobody else can
// make, link or squat a name.
#pragma once

#include <sys/stat.h>

#include "base/error.hpp"
#include "base/fd.hpp"

// The files of the run's own in it; nothing else is kept there.
constexpr const char lock_file_name[] = "lock";
constexpr const char handoff_file_name[] = "handoff";
constexpr const char progress_file_name[] = "progress";
constexpr const char marks_file_name[] = "marks";

// Finds the state directory at PATH or makes it. A directory found there is
// taken in place, whoever made it: owner set to the effective user, then
// mode 0700, so that nobody else can add, remove or rename anything in it
// from then on; a directory of the run's own is never removed, since it may
// hold a lock that is held. Anything else at PATH (a file, a FIFO, a link) is
// removed, without following it, and the directory made. Returns the
// directory's descriptor, or the error's errno alone: ENOENT when PATH's
// parent is missing, EAGAIN when someone kept replacing the name.
expected<unique_fd> open_state_dir(const char *path);

// Opens PATH for looking only: the run's own directory, or the error's
// errno alone. Nothing is made, moved or removed.
expected<unique_fd> look_at_state_dir(const char *path);

// The run's state directory, held for the run: made by open_run_state_dir,
// which finds or makes it at a path (open_state_dir).
struct state_dir {
    unique_fd fd; // empty when none could be had
    int err = 0;  // then the errno of open_state_dir
};
[[nodiscard]] state_dir open_run_state_dir(const char *path);

// Under the run lock, before anything is sized: in the state directory
// DIR_FD, each of the run's own files is kept when it is a regular file of
// the effective user's with one name (its mode set back to 0600), and
// everything else is removed whole, whoever owns it; so is what a killed
// removal left. Returns 0, or -1 with errno set when something could not be
// removed (what could, is).
[[nodiscard]] int tidy_state_dir(int dir_fd);

// Whether anyone but the effective user can rename or remove an entry in the
// directory described by STATUS: it is another user's, or a group or others
// may write it without the sticky bit.
[[nodiscard]] bool others_can_rename(const struct stat &status);

// Removes NAME in DIR_FD whole: a directory with everything below it, through
// descriptors, never following a link and never entering another mount (a
// bind mount of the same file system included). Memory stays in proportion
// to the depth. Returns 0 (also when nothing is there), or -1 with errno set
// (EBUSY for a mount below).
[[nodiscard]] int remove_whole(int dir_fd, const char *name);
