// The walk with its per-file step open to the tests.
#pragma once

#include <functional>
#include <set>
#include <sys/stat.h>
#include <utility>

#include "base/walk.hpp"

struct accepted_package; // decrypt/verification.hpp

// Every file a walk handed on, by inode: a file met again under another
// name (a hard link, or moved during the walk) is handed on once. It
// outlives the walk for the flash image, which is decrypted afterwards.
class walked_inodes {
  public:
    void clear() { ids_.clear(); }
    // Remembers status's inode as handed on.
    void remember(const struct stat &status);
    [[nodiscard]] bool handed_on(const struct stat &status) const;

  private:
    std::set<std::pair<dev_t, ino_t>> ids_;
};

// Called for every accepted file with its descriptor, open for reading and
// writing, its status taken through that descriptor and its full path. The
// walk closes the descriptor afterwards.
using walk_visit = std::function<int(int fd, const struct stat &status, const char *path)>;

// Walks dir as decrypt_tree does and calls visit for every accepted file,
// each inode once: walked holds them afterwards. accepted is what the
// verification accepted (null: nothing), for the second look. max_depth (at
// most walk_depth_limit) lowers the depth limit for the tests.
[[nodiscard]] int walk_staging(walked_inodes &walked, const char *dir, const walk_visit &visit,
                               accepted_package *accepted, int max_depth = walk_depth_limit);

// The regular files below dir, excluded ones included, quietly.
[[nodiscard]] long long count_staged_files(const char *dir);

// Marks the run's records make room for: one for each file of the package,
// the flash image included. Files elsewhere on the RAM disk are none of the
// run's.
[[nodiscard]] long long package_mark_room();

// True when status names a file of several names that the walk has handed
// on already: each inode is decrypted once, the flash image included.
[[nodiscard]] bool walked_already(const walked_inodes &walked, const struct stat &status);
