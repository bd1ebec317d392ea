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

using link_key = std::tuple<dev_t, ino_t, entry_kind>;

int collect_level(const std::string &root, const std::string &rel, bool excluded,
                  std::vector<tree_entry> &entries, std::map<link_key, long> &links)
{
    std::vector<std::string> names;
    if (list_names(rel.empty() ? root : root + "/" + rel, names) != 0)
        return -1;
    for (const std::string &name : names) {
        tree_entry entry;
        entry.rel = rel;
        if (!rel.empty())
            entry.rel += '/';
        entry.rel += name;
        std::string path = root;
        path += '/';
        path += entry.rel;
        if (lstat(path.c_str(), &entry.status) != 0) {
            const int err = errno;
            report(path, err);
            return -1;
        }
        // The camera never decrypts these two at the top, nor what is below them.
        const bool plain =
            excluded || (rel.empty() && (name == "install" || name == "release-list"));
        const mode_t mode = entry.status.st_mode;
        if (S_ISDIR(mode))
            entry.kind = entry_kind::directory;
        else if (S_ISREG(mode))
            entry.kind = plain ? entry_kind::plain : entry_kind::sealed;
        else if (S_ISLNK(mode))
            entry.kind = entry_kind::symlink;
        else
            entry.kind = entry_kind::special;
        if (!plain && entry.kind == entry_kind::symlink)
            note(path, "symbolic link, left as it is");
        else if (!plain && entry.kind == entry_kind::special)
            note(path, "not a regular file, left as it is");

        entry.first_link = -1;
        if (entry.kind == entry_kind::sealed || entry.kind == entry_kind::plain) {
            const long index = static_cast<long>(entries.size());
            const auto found = links.emplace(
                link_key{entry.status.st_dev, entry.status.st_ino, entry.kind}, index);
            if (!found.second)
                entry.first_link = found.first->second;
        }
        entries.push_back(entry);
        // entry, not the vector's copy: the vector grows below.
        if (entry.kind == entry_kind::directory &&
            collect_level(root, entry.rel, plain, entries, links) != 0)
            return -1;
    }
    return 0;
}

} // namespace

int list_names(const std::string &dir, std::vector<std::string> &names)
{
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        report(dir, err);
        return -1;
    }
    dir_ptr stream(fdopendir(fd));
    if (!stream) {
        const int err = errno;
        close(fd);
        report(dir, err);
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
        report(dir, err);
        return -1;
    }
    std::sort(names.begin(), names.end());
    return 0;
}

int collect_tree(const std::string &root, std::vector<tree_entry> &entries)
{
    std::map<link_key, long> links;
    return collect_level(root, "", false, entries, links);
}

void remove_tree(const std::string &path)
{
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
        return;
    if (S_ISDIR(status.st_mode)) {
        // Its mode may already be the copied one, without write permission.
        chmod(path.c_str(), 0700);
        std::vector<std::string> names;
        if (list_names(path, names) == 0)
            for (const std::string &name : names) {
                std::string below = path;
                below += '/';
                below += name;
                remove_tree(below);
            }
        rmdir(path.c_str());
    } else
        unlink(path.c_str());
}
