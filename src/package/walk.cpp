#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "package/handles.hpp"
#include "package/package.hpp"
#include "package/walk.hpp"

namespace {

constexpr std::size_t path_buffer_size = 1024;

using file_id = std::pair<dev_t, ino_t>;

// Opens a directory without following a link to it.
dir_ptr open_directory(const char *dir)
{
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    DIR *d = fdopendir(fd);
    if (d == nullptr)
        close(fd);
    return dir_ptr(d);
}

int walk_level(const char *dir, int (*visit)(const char *), std::set<file_id> &seen)
{
    dir_ptr stream = open_directory(dir);
    if (!stream) {
        std::fprintf(stderr, "Can't open %s\n", dir);
        return -1;
    }
    char path[path_buffer_size];
    while (const dirent *entry = readdir(stream.get())) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        const int n = std::snprintf(path, sizeof path, "%s/%s", dir, name);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) {
            std::printf("Path too long, skipped: %s/%s\n", dir, name);
            continue;
        }
        struct stat status;
        if (lstat(path, &status) != 0) {
            std::printf("Unable to stat file: %s\n", path);
            continue;
        }
        if (std::strcmp(path, excluded_install) == 0 ||
            std::strcmp(path, excluded_release_list) == 0)
            continue;
        // A link may point anywhere on the camera; what it points to inside
        // the tree is reached through its own entry.
        if (S_ISLNK(status.st_mode))
            continue;
        if (S_ISDIR(status.st_mode)) {
            walk_level(path, visit, seen);
            continue;
        }
        if (!S_ISREG(status.st_mode)) {
            std::printf("Not a regular file: %s\n", path);
            continue;
        }
        // A second decryption of the same inode would destroy it.
        if (status.st_nlink > 1 && !seen.insert({status.st_dev, status.st_ino}).second)
            continue;
        visit(path);
    }
    return 0;
}

} // namespace

int walk_tree(const char *dir, int (*visit)(const char *path))
{
    std::set<file_id> seen;
    return walk_level(dir, visit, seen);
}

int decrypt_tree(const char *dir)
{
    return walk_tree(dir, decrypt_file_in_place);
}
