/*
 * Lists a package tree into a flat vector and later reopens what was listed, checking that it is
 * still the same directory or file. collect_tree runs walk_package with a collecting_visitor,
 * which appends one tree_entry per name and ties entries together by their index in that vector.
 * parent_dirs::of turns such an index back into an open directory through open_dir_below,
 * comparing it with the status recorded during the walk. The vector must therefore keep its order
 * between listing and use. remove_tree works apart from the list and reads each directory afresh.
 */
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <tuple>
#include <unistd.h>

#include "base/handles.hpp"
#include "format/camera.hpp"
#include "format/sealed.hpp"
#include "seal_output.hpp"
#include "seal_tree.hpp"

namespace {

// The tree as pkg-seal lists it: what sealing, copying and checking work
// from.
class collecting_visitor : public seal_visitor {
  public:
    collecting_visitor(bool say_left, std::vector<tree_entry> &entries,
                       std::vector<std::string> &leftovers, std::vector<std::string> &over_limit)
        : say_left_(say_left), entries_(entries), leftovers_(leftovers), over_limit_(over_limit)
    {
    }
    walk_step visit(const walk_entry &w) override;
    walk_step too_long(const walk_problem &p) override
    {
        over_limit_.push_back(p.path);
        return walk_step::go_on;
    }

  private:
    bool say_left_;
    std::vector<tree_entry> &entries_;
    std::vector<std::string> &leftovers_;
    std::vector<std::string> &over_limit_;
    // The kind is part of the key, so one file linked both as sealed and as plain starts a
    // separate chain for each kind.
    std::map<std::tuple<dev_t, ino_t, entry_kind>, long> links_;
    // The directory entries by rel, for the parent of each entry.
    std::map<std::string, long> dirs_;
};

} // namespace

bool is_own_name(const std::string &name)
{
    // sizeof counts the terminating null, hence the - 1: ".pkg-seal-" gives 11 - 1 = 10 characters
    // to compare. A name shorter than the prefix compares unequal.
    return name.compare(0, sizeof own_prefix - 1, own_prefix) == 0 ||
           name.compare(0, sizeof manifest_temp_prefix - 1, manifest_temp_prefix) == 0;
}

expected<std::vector<std::string>> list_names(int dir, const std::string &shown)
{
    std::vector<std::string> names;
    // A descriptor of its own: the stream closes it.
    const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    dir_ptr stream(fd < 0 ? nullptr : fdopendir(fd));
    if (!stream || sorted_names(stream.get(), names) != 0) {
        const int err = errno;
        // Once fdopendir succeeds the stream owns fd, so it is closed here only when no stream was
        // made. errno was saved first because close may change it.
        if (fd >= 0 && !stream)
            close(fd);
        return errno_error(err, shown);
    }
    return names;
}

expected<unique_fd> open_dir_below(int dir, const std::string &rel, const struct stat *expect,
                                   const std::string &shown)
{
    unique_fd at(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // For "a/b" the parts are "a" (start 0, end 1) and "b" (start 2, end 3), and start 4 ends the
    // loop. An empty rel skips the loop and yields dir reopened.
    for (std::size_t start = 0; at.get() >= 0 && start < rel.size();) {
        std::size_t end = rel.find('/', start);
        if (end == std::string::npos)
            end = rel.size();
        const std::string part = rel.substr(start, end - start);
        start = end + 1;
        // O_NOFOLLOW does not stop "..", which would climb out of the tree, so it is refused by
        // name. An empty part comes from a leading or doubled slash.
        if (part.empty() || part == "." || part == "..")
            return noted(shown, "not a path below the package");
        at = unique_fd(
            openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (at.get() < 0) {
        const int err = errno;
        if (err == ELOOP || err == ENOTDIR)
            return noted(shown, "changed while pkg-seal was at it: no longer a directory");
        return errno_error(err, shown);
    }
    struct stat status;
    if (fstat(at.get(), &status) != 0)
        return errno_error(errno, shown);
    // The status comes from the open descriptor, not from the name, so what is compared is the
    // very directory handed back.
    if (expect != nullptr && !same_inode(status, *expect))
        return noted(shown, "changed while pkg-seal was at it: another directory");
    return expected<unique_fd>(std::move(at));
}

expected<unique_fd> open_file_in(int dir, const std::string &name, const struct stat *expect,
                                 const std::string &shown, struct stat &status)
{
    struct stat seen;
    // Without expect, the file found under the name now becomes the one the open is held to; seen
    // stays unset and unused otherwise.
    if (expect == nullptr && fstatat(dir, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0)
        return errno_error(errno, shown);
    walk_fault fault = walk_fault::cannot_open;
    unique_fd fd(open_seen_inode(dir, name.c_str(), expect != nullptr ? *expect : seen,
                                 walk_open::read_only, status, fault));
    if (fd.valid())
        return expected<unique_fd>(std::move(fd));
    const int err = errno;
    // The image, not looked at before, as a link: said as the open says it.
    if (fault != walk_fault::changed || (expect == nullptr && err == ELOOP))
        return errno_error(err, shown);
    if (expect == nullptr)
        return noted(shown, "not a regular file");
    return noted(shown, err == ELOOP ? "changed while pkg-seal was at it: a link now"
                                     : "changed while pkg-seal was at it: another file");
}

walk_step seal_visitor::trouble(const walk_problem &p)
{
    switch (p.fault) {
    case walk_fault::too_long:
        // The one trouble a visitor may walk past; the others are reported here and stop the walk.
        return too_long(p);
    case walk_fault::changed:
        if (p.kind == walk_kind::directory)
            note(p.path, p.err == ESTALE
                             ? "changed while pkg-seal was at it: another directory"
                             : "changed while pkg-seal was at it: no longer a directory");
        else
            note(p.path, p.err == ELOOP ? "changed while pkg-seal was at it: a link now"
                                        : "changed while pkg-seal was at it: another file");
        break;
    case walk_fault::too_deep:
        note(p.path, "too deep");
        break;
    default:
        report(p.path, p.err);
        break;
    }
    return walk_step::stop;
}

int walk_package(int dir, const std::string &shown, bool open_files, seal_visitor &visitor)
{
    walk_options options(package_path_limit);
    options.sorted = true;
    options.files = open_files ? walk_open::read_only : walk_open::none;
    options.shown = shown.c_str();
    return walk_tree(dir, ".", options, visitor);
}

int collect_tree(int root, const std::string &shown, bool say_left,
                 std::vector<tree_entry> &entries, std::vector<std::string> &leftovers,
                 std::vector<std::string> &over_limit)
{
    collecting_visitor visitor(say_left, entries, leftovers, over_limit);
    return walk_package(root, shown, false, visitor);
}

walk_step collecting_visitor::visit(const walk_entry &w)
{
    if (is_own_name(w.name)) {
        leftovers_.emplace_back(w.rel);
        return walk_step::skip_below;
    }
    tree_entry entry;
    entry.rel = std::string(w.rel);
    entry.name = w.name;
    // For "a/b/c" the slash is at 3, so dir is "a/b" and parent is the index stored for "a/b". The
    // lookup relies on a directory being visited before its contents: operator[] would give 0 for
    // one not yet stored.
    const std::size_t slash = entry.rel.rfind('/');
    entry.dir = slash == std::string::npos ? std::string() : entry.rel.substr(0, slash);
    entry.parent = entry.dir.empty() ? -1 : dirs_[entry.dir];
    entry.status = w.status;
    // The camera never decrypts these two at the top, nor what is below them.
    const bool plain = !is_decrypted_path(entry.rel);
    switch (w.kind) {
    case walk_kind::directory:
        entry.kind = entry_kind::directory;
        break;
    case walk_kind::regular:
        entry.kind = plain ? entry_kind::plain : entry_kind::sealed;
        break;
    case walk_kind::symlink:
        entry.kind = entry_kind::symlink;
        break;
    case walk_kind::special:
        entry.kind = entry_kind::special;
        break;
    }
    // Links are counted by the run, in one line: every package may hold some.
    if (say_left_ && !plain && entry.kind == entry_kind::special)
        note(w.path, "not a regular file, left as it is");

    entry.first_link = -1;
    const long index = static_cast<long>(entries_.size());
    if (entry.kind == entry_kind::sealed || entry.kind == entry_kind::plain) {
        // emplace keeps an existing value, so every later link points to the first one: if entries
        // 4, 7 and 9 are one file, 7 and 9 both get 4.
        const auto found =
            links_.emplace(std::make_tuple(w.status.st_dev, w.status.st_ino, entry.kind), index);
        if (!found.second)
            entry.first_link = found.first->second;
    }
    // index is the place the push_back below gives this entry, so nothing may be appended in
    // between.
    if (entry.kind == entry_kind::directory)
        dirs_[entry.rel] = index;
    entries_.push_back(entry);
    return walk_step::go_on;
}

int parent_dirs::of(std::size_t i)
{
    const long parent = entries_[i].parent;
    // The descriptor is checked too, so a directory that failed to open is tried again for its
    // next entry. The result stays owned by this object and is closed once an entry with another
    // parent is asked for.
    if (parent == open_ && fd_.get() >= 0)
        return fd_.get();
    fd_.reset();
    const std::string &dir = entries_[i].dir;
    fd_ = unique_fd(opened_or_said(open_dir_below(
        root_, dir, parent < 0 ? &root_status_ : &entries_[static_cast<std::size_t>(parent)].status,
        dir.empty() ? shown_ : shown_ + "/" + dir)));
    open_ = parent;
    return fd_.get();
}

void remove_tree(int dir, const std::string &name)
{
    struct stat status;
    // Looks at the name itself, so a link is unlinked and its target left alone. A name that is
    // already gone ends the call quietly.
    if (fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!S_ISDIR(status.st_mode)) {
        unlinkat(dir, name.c_str(), 0);
        return;
    }
    unique_fd inner(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (inner.get() >= 0) {
        // Its mode may already be the copied one, without write permission.
        fchmod(inner.get(), 0700);
        // All names are read before the first is removed, so deleting does not disturb the
        // reading.
        const expected<std::vector<std::string>> names = list_names(inner.get(), name);
        if (names)
            for (const std::string &child : *names)
                remove_tree(inner.get(), child);
        else
            report(names.fault());
    }
    // Comes last because only an empty directory can be removed; it is tried even when the
    // directory could not be opened.
    unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}
