#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <tuple>
#include <unistd.h>

#include "package/handles.hpp"
#include "seal_key.hpp"
#include "seal_tree.hpp"

namespace {

std::string below(const std::string &dir, const std::string &name)
{
    return dir.empty() ? name : dir + "/" + name;
}

int walk_level(int dir, const std::string &shown, const std::string &rel, bool open_files,
               const walk_visitor &visit)
{
    std::vector<std::string> names;
    if (list_names(dir, rel.empty() ? shown : shown + "/" + rel, names) != 0)
        return -1;
    for (const std::string &name : names) {
        const std::string entry_rel = below(rel, name);
        std::string entry_shown = shown;
        entry_shown += '/';
        entry_shown += entry_rel;
        struct stat status;
        if (fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            const int err = errno;
            report(entry_shown, err);
            return -1;
        }
        unique_fd opened;
        if (S_ISDIR(status.st_mode))
            opened = unique_fd(open_dir_below(dir, name, &status, entry_shown));
        else if (S_ISREG(status.st_mode) && open_files) {
            struct stat now;
            opened = unique_fd(open_file_in(dir, name, &status, entry_shown, now));
        }
        if ((S_ISDIR(status.st_mode) || (S_ISREG(status.st_mode) && open_files)) &&
            opened.get() < 0)
            return -1;
        const walk_step step = visit(
            walk_entry{entry_rel, dir, name, status, S_ISREG(status.st_mode) ? opened.get() : -1});
        if (step == walk_step::stop)
            return -1;
        if (S_ISDIR(status.st_mode) && step == walk_step::go_on &&
            walk_level(opened.get(), shown, entry_rel, open_files, visit) != 0)
            return -1;
    }
    return 0;
}

using link_key = std::tuple<dev_t, ino_t, entry_kind>;

} // namespace

bool is_own_name(const std::string &name)
{
    return name.compare(0, sizeof own_prefix - 1, own_prefix) == 0 ||
           name.compare(0, sizeof manifest_temp_prefix - 1, manifest_temp_prefix) == 0;
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int list_names(int dir, const std::string &shown, std::vector<std::string> &names)
{
    // A descriptor of its own: the stream closes it.
    const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        report(shown, err);
        return -1;
    }
    dir_ptr stream(fdopendir(fd));
    if (!stream) {
        const int err = errno;
        close(fd);
        report(shown, err);
        return -1;
    }
    errno = 0;
    while (const dirent *entry = readdir(stream.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
        errno = 0;
    }
    if (errno != 0) {
        const int err = errno;
        report(shown, err);
        return -1;
    }
    std::sort(names.begin(), names.end());
    return 0;
}

int open_dir_below(int dir, const std::string &rel, const struct stat *expect,
                   const std::string &shown)
{
    unique_fd at(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t start = 0; at.get() >= 0 && start < rel.size();) {
        std::size_t end = rel.find('/', start);
        if (end == std::string::npos)
            end = rel.size();
        const std::string part = rel.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == "." || part == "..") {
            note(shown, "not a path below the package");
            return -1;
        }
        at = unique_fd(
            openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (at.get() < 0) {
        const int err = errno;
        if (err == ELOOP || err == ENOTDIR)
            note(shown, "changed while pkg-seal was at it: no longer a directory");
        else
            report(shown, err);
        return -1;
    }
    struct stat status;
    if (fstat(at.get(), &status) != 0) {
        const int err = errno;
        report(shown, err);
        return -1;
    }
    if (expect != nullptr && !same_file(status, *expect)) {
        note(shown, "changed while pkg-seal was at it: another directory");
        return -1;
    }
    return at.release();
}

int open_file_in(int dir, const std::string &name, const struct stat *expect,
                 const std::string &shown, struct stat &status)
{
    unique_fd fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        const int err = errno;
        if (err == ELOOP && expect != nullptr)
            note(shown, "changed while pkg-seal was at it: a link now");
        else
            report(shown, err);
        return -1;
    }
    if (fstat(fd.get(), &status) != 0) {
        const int err = errno;
        report(shown, err);
        return -1;
    }
    if (expect != nullptr && !same_file(status, *expect)) {
        note(shown, "changed while pkg-seal was at it: another file");
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        note(shown, "not a regular file");
        return -1;
    }
    return fd.release();
}

int walk_tree(int dir, const std::string &shown, bool open_files, const walk_visitor &visit)
{
    return walk_level(dir, shown, "", open_files, visit);
}

int collect_tree(int root, const std::string &shown, bool say_left,
                 std::vector<tree_entry> &entries, std::vector<std::string> &leftovers)
{
    std::map<link_key, long> links;
    // The directory entries by rel, for the parent of each entry, and
    // whether they are plain, with all below them.
    std::map<std::string, long> dirs;
    std::map<std::string, bool> plain_dirs;
    return walk_tree(root, shown, false, [&](const walk_entry &w) {
        if (is_own_name(w.name)) {
            leftovers.push_back(w.rel);
            return walk_step::skip_below;
        }
        tree_entry entry;
        entry.rel = w.rel;
        entry.name = w.name;
        const std::size_t slash = w.rel.rfind('/');
        entry.dir = slash == std::string::npos ? std::string() : w.rel.substr(0, slash);
        entry.parent = entry.dir.empty() ? -1 : dirs[entry.dir];
        entry.status = w.status;
        // The camera never decrypts these two at the top, nor what is below them.
        const bool plain =
            (entry.dir.empty() && (w.name == "install" || w.name == "release-list")) ||
            (!entry.dir.empty() && plain_dirs[entry.dir]);
        const mode_t mode = w.status.st_mode;
        if (S_ISDIR(mode))
            entry.kind = entry_kind::directory;
        else if (S_ISREG(mode))
            entry.kind = plain ? entry_kind::plain : entry_kind::sealed;
        else if (S_ISLNK(mode))
            entry.kind = entry_kind::symlink;
        else
            entry.kind = entry_kind::special;
        const std::string path = shown + "/" + w.rel;
        if (say_left && !plain && entry.kind == entry_kind::symlink)
            note(path, "symbolic link, left as it is");
        else if (say_left && !plain && entry.kind == entry_kind::special)
            note(path, "not a regular file, left as it is");

        entry.first_link = -1;
        const long index = static_cast<long>(entries.size());
        if (entry.kind == entry_kind::sealed || entry.kind == entry_kind::plain) {
            const auto found =
                links.emplace(link_key{w.status.st_dev, w.status.st_ino, entry.kind}, index);
            if (!found.second)
                entry.first_link = found.first->second;
        }
        if (entry.kind == entry_kind::directory) {
            dirs[w.rel] = index;
            plain_dirs[w.rel] = plain;
        }
        entries.push_back(entry);
        return walk_step::go_on;
    });
}

int parent_dirs::of(std::size_t i)
{
    const long parent = entries_[i].parent;
    if (parent == open_ && fd_.get() >= 0)
        return fd_.get();
    fd_.reset();
    const std::string &dir = entries_[i].dir;
    fd_ = unique_fd(open_dir_below(
        root_, dir, parent < 0 ? &root_status_ : &entries_[static_cast<std::size_t>(parent)].status,
        dir.empty() ? shown_ : shown_ + "/" + dir));
    open_ = parent;
    return fd_.get();
}

void remove_tree(int dir, const std::string &name)
{
    struct stat status;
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
        std::vector<std::string> names;
        if (list_names(inner.get(), name, names) == 0)
            for (const std::string &child : names)
                remove_tree(inner.get(), child);
    }
    unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}
