// The staging tree as pkg-seal sees it: every entry, what becomes of it, and
// which entries are hard links of one file.
#pragma once

#include <string>
#include <sys/stat.h>
#include <vector>

enum class entry_kind {
    directory,
    sealed,  // a regular file the camera decrypts
    plain,   // a regular file at or below an excluded top-level entry
    symlink, // never followed; pkg-unpack skips it too
    special, // FIFO, socket or device node
};

struct tree_entry {
    std::string rel; // path below the staging directory
    struct stat status;
    entry_kind kind;
    // The earlier entry of the same kind that is a hard link of the same
    // file, or -1.
    long first_link;
};

// The names in dir, sorted, without "." and "..". Reports and returns -1 when
// dir cannot be read.
int list_names(const std::string &dir, std::vector<std::string> &names);

// Lists the tree below root depth-first, names sorted, directories before
// their contents, without following any link. Notes symbolic links and
// special files outside the excluded entries, as they are left as they are.
int collect_tree(const std::string &root, std::vector<tree_entry> &entries);

// Removes a tree that pkg-seal made itself; results are not examined.
void remove_tree(const std::string &path);
