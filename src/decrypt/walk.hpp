// The walk with its per-file step open to the tests.
#pragma once

#include <sys/stat.h>

#include "base/walk.hpp"

struct accepted_package; // decrypt/verification.hpp

// Called for every accepted file with its descriptor, open for reading and
// writing, its status taken through that descriptor, its full path and what
// the verification accepted (null: nothing). The walk closes the descriptor
// afterwards.
using walk_visit = int (*)(int fd, const struct stat &status, const char *path,
                           accepted_package *accepted);

// Walks dir as decrypt_tree does and calls visit for every accepted file.
// max_depth (at most walk_depth_limit) lowers the depth limit for the tests.
int walk_staging(const char *dir, walk_visit visit, accepted_package *accepted,
                 int max_depth = walk_depth_limit);

// The regular files below dir, excluded ones included, quietly: what the
// run's records make room for.
long long count_staged_files(const char *dir);

// True when status names a file of several names that the last walk has
// handed on already: each inode is decrypted once, the flash image included.
bool walked_already(const struct stat &status);
