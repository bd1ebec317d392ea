/*
 * Walks a directory tree depth first, without recursion, and hands its entries to a visitor. The
 * walker keeps a fixed stack of levels, each with an open directory stream: a name is looked at,
 * offered to skip, opened where needed and then visited, and a directory that is entered becomes
 * the next level. The levels share one path string, cut back to the current directory before each
 * name is added. Below the top, opened files and directories are compared with the inode looked at
 * before, so a replaced name is reported instead of followed.
 */
#include "base/walk.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

#include "base/fd.hpp"

namespace {

struct stream_closer {
    void operator()(DIR *d) const { closedir(d); }
};
using stream_ptr = std::unique_ptr<DIR, stream_closer>;

bool dot_or_dot_dot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

struct level {
    stream_ptr stream;
    std::size_t path_length = 0;    // of the directory's own path
    std::vector<std::string> names; // sorted walks only
    std::size_t next = 0;
};

class walker {
  public:
    // base_ is where relative paths begin, one past the slash after the top: for "/a" it is 3, so
    // "/a/b/c" is shown as "b/c".
    walker(const char *top, const walk_options &options, walk_visitor &visitor)
        : options_(options), visitor_(visitor), top_(top),
          path_(options.shown != nullptr ? options.shown : top), base_(path_.size() + 1)
    {
        // entry adds a slash and a name before it checks the limit, hence 256 bytes beyond the
        // longest accepted path.
        path_.reserve(base_ + options.path_limit + 256);
        // levels_ has walk_depth_limit + 1 slots; a larger or negative limit is replaced so that
        // depth + 1 stays inside the array.
        if (options_.depth_limit > walk_depth_limit || options_.depth_limit < 0)
            options_.depth_limit = walk_depth_limit;
    }

    int run(int at)
    {
        walk_fault fault = walk_fault::cannot_open;
        const int fd = open_seen_directory(at, top_, nullptr, fault);
        if (fd < 0) {
            const int err = errno;
            trouble(fault, walk_kind::directory, err);
            return -1;
        }
        if (!push(0, fd, path_.size()))
            return -1;
        int depth = 0;
        while (depth >= 0) {
            const char *name = next(levels_[depth]);
            if (name == nullptr) {
                // Closes this directory's stream; the parent's is still open and goes on where it
                // was.
                levels_[depth] = level();
                depth--;
                continue;
            }
            const int step = entry(depth, name);
            if (step < 0)
                return -1;
            if (step > 0)
                depth++;
        }
        return 0;
    }

  private:
    std::string_view rel() const
    {
        // For the top itself path_ is shorter than base_, and substr would throw on a start past
        // the end.
        return std::string_view(path_).substr(path_.size() < base_ ? path_.size() : base_);
    }

    walk_step trouble(walk_fault fault, walk_kind kind, int err)
    {
        return visitor_.trouble(walk_problem{fault, path_, rel(), kind, err});
    }

    // Makes fd the stream of the level at depth; false when the walk stops.
    bool push(int depth, int fd, std::size_t path_length)
    {
        level &l = levels_[depth];
        l = level();
        l.stream.reset(fdopendir(fd));
        if (!l.stream) {
            // fdopendir owns fd only on success, so it is closed here, with errno saved before
            // close can change it.
            const int err = errno;
            close(fd);
            return trouble(walk_fault::cannot_open, walk_kind::directory, err) != walk_step::stop;
        }
        l.path_length = path_length;
        if (!options_.sorted)
            return true;
        if (sorted_names(l.stream.get(), l.names) != 0) {
            const int err = errno;
            // Drops a partly read list, so a sorted walk visits nothing of a directory it could
            // not read to the end.
            l.names.clear();
            return trouble(walk_fault::cannot_read, walk_kind::directory, err) != walk_step::stop;
        }
        return true;
    }

    // The next name of the level, or null at its end.
    const char *next(level &l)
    {
        // No stream means that fdopendir failed and the visitor chose to go on; the level then
        // ends as if empty.
        if (!l.stream)
            return nullptr;
        if (options_.sorted)
            return l.next < l.names.size() ? l.names[l.next++].c_str() : nullptr;
        for (;;) {
            // readdir returns null both at the end and on an error, and only errno tells them
            // apart.
            errno = 0;
            const dirent *d = readdir(l.stream.get());
            if (d == nullptr) {
                const int err = errno;
                if (err != 0) {
                    path_.resize(l.path_length);
                    trouble(walk_fault::cannot_read, walk_kind::directory, err);
                }
                return nullptr;
            }
            if (!dot_or_dot_dot(d->d_name))
                return d->d_name;
        }
    }

    // One entry of the level at depth: -1 stops the walk, 1 entered a
    // directory, 0 went on.
    int entry(int depth, const char *name)
    {
        level &here = levels_[depth];
        const int dir = dirfd(here.stream.get());
        path_.resize(here.path_length);
        path_ += '/';
        path_ += name;
        struct stat status;
        // A placeholder for problems reported before the status is known.
        walk_kind kind = walk_kind::directory;
        if (path_.size() - base_ > options_.path_limit)
            return trouble(walk_fault::too_long, kind, ENAMETOOLONG) == walk_step::stop ? -1 : 0;
        if (fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            const int err = errno;
            return trouble(walk_fault::cannot_look, kind, err) == walk_step::stop ? -1 : 0;
        }
        kind = kind_of(status);
        if (visitor_.skip(walk_entry{path_, rel(), dir, name, status, kind, depth, -1}))
            return 0;
        if (kind == walk_kind::directory)
            return directory(depth, dir, name, status);
        unique_fd file;
        // For a file that gets opened this becomes the status taken at opening, so the visitor
        // doesn't see the older one.
        struct stat opened = status;
        if (kind == walk_kind::regular && options_.files != walk_open::none) {
            walk_fault fault = walk_fault::cannot_open;
            file.reset(open_seen_inode(dir, name, status, options_.files, opened, fault));
            if (!file.valid()) {
                const int err = errno;
                return trouble(fault, kind, err) == walk_step::stop ? -1 : 0;
            }
        }
        // The descriptor still belongs to file and is closed on return, so the visitor must not
        // keep it.
        const walk_step step =
            visitor_.visit(walk_entry{path_, rel(), dir, name, opened, kind, depth, file.get()});
        return step == walk_step::stop ? -1 : 0;
    }

    int directory(int depth, int dir, const char *name, const struct stat &status)
    {
        const walk_kind kind = walk_kind::directory;
        // Entries of the top have depth 0: a limit of 2 allows levels 1 and 2 and refuses the
        // directories found in level 2.
        if (depth >= options_.depth_limit)
            return trouble(walk_fault::too_deep, kind, ELOOP) == walk_step::stop ? -1 : 0;
        walk_fault fault = walk_fault::cannot_open;
        // Opened before the visit, so the directory entered later is the one looked at, even if
        // its name changes hands meanwhile.
        unique_fd sub(open_seen_directory(dir, name, &status, fault));
        if (!sub.valid()) {
            const int err = errno;
            return trouble(fault, kind, err) == walk_step::stop ? -1 : 0;
        }
        const walk_step step =
            visitor_.visit(walk_entry{path_, rel(), dir, name, status, kind, depth, -1});
        if (step == walk_step::stop)
            return -1;
        if (step == walk_step::skip_below)
            return 0;
        if (!push(depth + 1, sub.release(), path_.size()))
            return -1;
        return 1;
    }

    walk_options options_;
    walk_visitor &visitor_;
    const char *top_;
    std::string path_;
    std::size_t base_;
    level levels_[walk_depth_limit + 1];
};

} // namespace

walk_kind kind_of(const struct stat &status)
{
    switch (status.st_mode & S_IFMT) {
    case S_IFDIR:
        return walk_kind::directory;
    case S_IFREG:
        return walk_kind::regular;
    case S_IFLNK:
        return walk_kind::symlink;
    // FIFOs, sockets and devices: the walk passes them on unopened.
    default:
        return walk_kind::special;
    }
}

int walk_tree(int at, const char *top, const walk_options &options, walk_visitor &visitor)
{
    walker w(top, options, visitor);
    return w.run(at);
}

int sorted_names(DIR *stream, std::vector<std::string> &names)
{
    for (;;) {
        errno = 0;
        const dirent *d = readdir(stream);
        if (d == nullptr)
            break;
        if (!dot_or_dot_dot(d->d_name))
            names.emplace_back(d->d_name);
    }
    // The loop ends only right after readdir returned null, so errno is still that call's.
    if (errno != 0)
        return -1;
    std::sort(names.begin(), names.end());
    return 0;
}

int open_seen_inode(int dir, const char *name, const struct stat &seen, walk_open how,
                    struct stat &status, walk_fault &fault)
{
    const int mode = how == walk_open::read_write ? O_RDWR : O_RDONLY;
    // A path descriptor first: an open for reading runs a device's driver,
    // and the name may have been swapped for one since it was looked at.
    const unique_fd held(openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!held.valid()) {
        fault = walk_fault::cannot_open;
        return -1;
    }
    if (fstat(held.get(), &status) != 0) {
        fault = walk_fault::cannot_look;
        return -1;
    }
    if (!S_ISREG(status.st_mode) || !same_inode(status, seen)) {
        fault = walk_fault::changed;
        // O_PATH with O_NOFOLLOW opens a symlink itself instead of failing, so links are caught
        // here.
        errno = S_ISLNK(status.st_mode) ? ELOOP : ESTALE;
        return -1;
    }
    char through[32];
    std::snprintf(through, sizeof through, "/proc/self/fd/%d", held.get());
    // Reopens the very inode held, whatever the name means by now. O_NOFOLLOW has to be left out,
    // since the /proc entry is itself a link.
    int fd = open(through, mode | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // No /proc: by name again, and the inode compared afterwards.
        fd = openat(dir, name, mode | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat opened;
        if (fd >= 0 && (fstat(fd, &opened) != 0 || !same_inode(opened, seen))) {
            close(fd);
            fault = walk_fault::changed;
            errno = ESTALE;
            return -1;
        }
    }
    if (fd < 0)
        fault = walk_fault::cannot_open;
    return fd;
}

int open_seen_directory(int dir, const char *name, const struct stat *seen, walk_fault &fault)
{
    unique_fd fd(openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        // A link or a file where a directory was seen: replaced in between.
        fault = seen != nullptr && (errno == ELOOP || errno == ENOTDIR) ? walk_fault::changed
                                                                        : walk_fault::cannot_open;
        return -1;
    }
    struct stat opened;
    // O_NOFOLLOW stops links only; another real directory under the same name shows by its inode.
    // The top comes with no earlier status and isn't compared.
    if (seen != nullptr && (fstat(fd.get(), &opened) != 0 || !same_inode(opened, *seen))) {
        fault = walk_fault::changed;
        errno = ESTALE;
        return -1;
    }
    return fd.release();
}
