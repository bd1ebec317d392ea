// The one walk of a package's tree, for both programs: pkg-unpack's
// decryption and its check against a manifest, pkg-seal's listing, sealing
// and signing. Every step goes through the descriptor of the directory that
// was listed, nothing is ever followed through a link, and every opened entry
// must be the inode that the listing saw. The walk runs in a loop over an
// array of levels, not by recursion, so the deepest tree takes no more stack
// than a flat one; it holds one directory descriptor per level.
#pragma once

#include <cstddef>
#include <dirent.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

// Directory levels below the top that the walk enters. A path within the
// camera's limit (format/camera.hpp) cannot name anything deeper than 511
// levels, so every tree within that limit is walked whole, with at most walk_depth_limit + 2
// descriptors open (the levels and one file).
constexpr int walk_depth_limit = 512;

enum class walk_kind { directory, regular, symlink, special };

walk_kind kind_of(const struct stat &status);

// One entry below the top, as the walk meets it.
struct walk_entry {
    const std::string &path;   // the top's name as given, "/", rel
    std::string_view rel;      // relative to the top
    int dir;                   // the directory that holds it, open
    const char *name;          // its name in dir
    const struct stat &status; // its lstat record, taken through dir
    walk_kind kind;
    int depth; // 0 at the top's own level
    int fd;    // a regular file, opened when asked for (status then is its fstat); else -1
};

// What keeps the walk from an entry. err is the errno, or ESTALE when the
// entry was replaced between the look and the open.
enum class walk_fault {
    cannot_open, // the top, a directory or a file: err says why
    cannot_read, // a directory's listing ended on an error
    cannot_look, // lstat, or fstat of what was opened
    changed,     // not the entry that was looked at (err ELOOP, ENOTDIR or ESTALE)
    too_long,    // its rel is over options.path_limit; path is the whole path
    too_deep,    // a directory below options.depth_limit levels
};

struct walk_problem {
    walk_fault fault;
    const std::string &path; // as in walk_entry; the top's name for the top
    std::string_view rel;
    walk_kind kind; // what was seen (a directory for the top and for listings)
    int err;
};

enum class walk_step { go_on, skip_below, stop };

class walk_visitor {
  public:
    virtual ~walk_visitor() = default;
    // After the look, before anything is opened: true leaves the entry out,
    // and all below it.
    virtual bool skip(const walk_entry &) { return false; }
    // Every entry not skipped, a directory before what is in it (skip_below
    // keeps the walk out of it).
    virtual walk_step visit(const walk_entry &entry) = 0;
    // An entry left out, or a listing cut short: go_on walks on, stop ends
    // the walk.
    virtual walk_step trouble(const walk_problem &problem) = 0;
};

enum class walk_open { none, read_only, read_write };

struct walk_options {
    explicit walk_options(std::size_t longest_path) : path_limit(longest_path) {}

    // Names of each directory in byte order (depth-first, this is the
    // manifest's order, manifest_path_less); otherwise as listed, which
    // holds no list in memory.
    bool sorted = false;
    // Regular files handed on open, O_NOFOLLOW and O_NONBLOCK (no FIFO or
    // device is ever opened: only what was seen as a regular file).
    walk_open files = walk_open::none;
    // Longest rel the walk enters; a longer one is a fault. The caller says
    // whose limit it is.
    std::size_t path_limit;
    int depth_limit = walk_depth_limit; // at most walk_depth_limit
    // The top's name in paths, when not top itself.
    const char *shown = nullptr;
};

// Walks the directory top (opened relative to at, never through a link;
// named top, or options.shown, in messages and at the start of every entry's
// path). Returns -1
// when the top cannot be opened or a visitor stopped the walk, else 0.
int walk_tree(int at, const char *top, const walk_options &options, walk_visitor &visitor);

// Reads every name of the directory stream but "." and "..", sorted by
// their bytes. Returns 0, or -1 with errno set.
int sorted_names(DIR *stream, std::vector<std::string> &names);

// Opens the regular file name in dir that was looked at as seen: never
// through a link and never as anything but that inode (a path descriptor
// first, so that no device's driver sees an open if the name was swapped).
// Returns the descriptor with status filled, or -1 with errno set and fault
// saying at which step (changed: errno ESTALE).
int open_seen_inode(int dir, const char *name, const struct stat &seen, walk_open how,
                    struct stat &status, walk_fault &fault);

// Opens the directory name in dir without following a link; with seen, it
// must be that inode. Returns the descriptor, or -1 with errno set and fault
// (changed: errno ELOOP, ENOTDIR or ESTALE).
int open_seen_directory(int dir, const char *name, const struct stat *seen, walk_fault &fault);
