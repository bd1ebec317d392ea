// The staging tree as pkg-seal sees it, reached through directory
// descriptors only: a name below the tree is never resolved as a whole path,
// so that a link swapped in for a directory cannot lead a run (as root, say)
// out of the tree.
#pragma once

#include <string>
#include <sys/stat.h>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/walk.hpp"

// Every name pkg-seal makes in a package or beside it begins so; a name of
// the kind left by a run that was killed.
constexpr char own_prefix[] = ".pkg-seal-";
// The signed manifest's temporary name, with the process ID after it: the
// camera's verification takes it for an entry too many, so it counts as
// pkg-seal's own as well.
constexpr char manifest_temp_prefix[] = ".pkg-manifest-new-";
bool is_own_name(const std::string &name);

// Walks the tree below the open directory dir with the one walk
// (base/walk.hpp): names sorted, a directory before what is in it, regular
// files opened for reading with open_files. shown names dir in messages and
// paths. A trouble is reported as pkg-seal reports it and stops the walk,
// except a path longer than the camera takes, which the visitor hears of.
class seal_visitor : public walk_visitor {
  public:
    walk_step trouble(const walk_problem &problem) override;
    // A path the camera would not take: said by the caller.
    virtual walk_step too_long(const walk_problem &problem) = 0;
};
[[nodiscard]] int walk_package(int dir, const std::string &shown, bool open_files,
                               seal_visitor &visitor);

// Opens the directory rel (components separated by '/'; empty for dir itself)
// below dir, one component at a time, none of them a link. With expect, it
// must be that directory. Fails under shown otherwise.
[[nodiscard]] expected<unique_fd> open_dir_below(int dir, const std::string &rel,
                                                 const struct stat *expect,
                                                 const std::string &shown);

// Opens a regular file name in dir for reading, not through a link; with
// expect, it must be that file. Fails under shown otherwise.
[[nodiscard]] expected<unique_fd> open_file_in(int dir, const std::string &name,
                                               const struct stat *expect, const std::string &shown,
                                               struct stat &status);

// The names in the open directory dir, sorted, without "." and "..". Fails
// under shown when it cannot be read.
[[nodiscard]] expected<std::vector<std::string>> list_names(int dir, const std::string &shown);

enum class entry_kind {
    directory,
    sealed,    // a regular file the camera decrypts
    as_signed, // one sealed already, as an earlier signing lists it: left as it is
    plain,     // a regular file at or below an excluded top-level entry
    symlink,   // never followed; pkg-unpack skips it too
    special,   // FIFO, socket or device node
};

struct tree_entry {
    std::string rel;  // path below the staging directory
    std::string dir;  // rel of the directory that holds it; empty at the top
    std::string name; // its own name
    struct stat status;
    entry_kind kind;
    long parent; // the entry of the directory that holds it, or -1 at the top
    // The earlier entry of the same kind that is a hard link of the same
    // file, or -1.
    long first_link;
};

// Lists the tree below the open directory root depth-first, names sorted,
// directories before their contents, without following any link. Names that
// are pkg-seal's own (a killed run's) go into leftovers instead, with what is
// below them; paths longer than the camera takes into over_limit (shown),
// without what is below them. say_left: notes special files outside the
// excluded entries, as sealing leaves them as they are (the run counts the
// links, which it leaves too).
[[nodiscard]] int collect_tree(int root, const std::string &shown, bool say_left,
                               std::vector<tree_entry> &entries,
                               std::vector<std::string> &leftovers,
                               std::vector<std::string> &over_limit);

// Opens the directory that holds entries[i], checked to be the one listed.
// Keeps the last one open: entries of one directory come one after another.
class parent_dirs {
  public:
    parent_dirs(int root, const struct stat &root_status, const std::string &shown,
                const std::vector<tree_entry> &entries)
        : root_(root), root_status_(root_status), shown_(shown), entries_(entries)
    {
    }
    // The directory, or -1 after a report.
    [[nodiscard]] int of(std::size_t i);

  private:
    int root_;
    struct stat root_status_;
    const std::string &shown_;
    const std::vector<tree_entry> &entries_;
    long open_ = -2; // parent index of the one held; -2 none
    unique_fd fd_;
};

// Removes name in dir and all below it, a tree that pkg-seal made itself;
// results are not examined, but a directory that cannot be read is said.
void remove_tree(int dir, const std::string &name);
