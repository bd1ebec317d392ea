// The staging tree walk. Every step goes through a descriptor of the
// directory that was listed, and every opened entry must be the inode that
// the listing saw: a name swapped for a link in the meantime never leads out
// of the tree. The walk runs in a loop over an array of levels, not by
// recursion, so the deepest tree takes no more stack than a flat one.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "package/file_io.hpp"
#include "package/handles.hpp"
#include "package/package.hpp"
#include "package/walk.hpp"

namespace {

// Holds one full path: at most 1023 characters and the NUL.
constexpr std::size_t path_buffer_size = 1024;

using file_id = std::pair<dev_t, ino_t>;

// Every file the last walk handed on, by inode: a file met again under
// another name (a hard link, or moved during the walk) is handed on once.
// It outlives the walk for the flash image, which is decrypted afterwards.
std::set<file_id> handed_on;

struct level {
    dir_ptr stream;
    std::size_t path_length; // of the directory's own path in the buffer
};

// Opens name under dirfd as a directory without following a link. A
// subdirectory must be the inode seen when it was listed; the starting
// directory comes with no status (seen is null).
dir_ptr open_directory(int dirfd, const char *name, const struct stat *seen, const char *path)
{
    const int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        // A link or a file where a directory was seen: replaced in between.
        if (seen != nullptr && (err == ELOOP || err == ENOTDIR))
            std::printf("Changed while being opened, left alone: %s\n", path);
        else
            std::fprintf(stderr, "Can't open %s\n", path);
        return nullptr;
    }
    struct stat opened;
    if (seen != nullptr && (fstat(fd, &opened) != 0 || !same_inode(opened, *seen))) {
        std::printf("Changed while being opened, left alone: %s\n", path);
        close(fd);
        return nullptr;
    }
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        std::fprintf(stderr, "Can't open %s\n", path);
    }
    return dir_ptr(d);
}

// Opens the regular file name under dirfd that the listing saw and hands it
// to visit, once per inode.
void visit_file(int dirfd, const char *name, const struct stat &seen, const char *path,
                walk_visit visit)
{
    // A second decryption of the same inode would destroy it.
    if (handed_on.count({seen.st_dev, seen.st_ino}) != 0)
        return;
    struct stat status;
    const unique_fd file(open_seen_file(dirfd, name, seen, path, &status));
    if (file.get() < 0)
        return;
    try {
        handed_on.insert({status.st_dev, status.st_ino});
    } catch (const std::bad_alloc &) {
        // Out of memory: the file is still decrypted, only not remembered.
    }
    visit(file.get(), status, path);
}

} // namespace

int walk_tree(const char *dir, walk_visit visit, int max_depth)
{
    // One path buffer for the whole walk: each level's path is a prefix of
    // the next one's, so entering a level appends a name, and leaving it
    // only forgets a length.
    handed_on.clear();
    char path[path_buffer_size];
    const std::size_t dir_length = std::strlen(dir);
    if (dir_length >= sizeof path) {
        std::fprintf(stderr, "Can't open %s\n", dir);
        return -1;
    }
    std::memcpy(path, dir, dir_length + 1);
    if (max_depth > walk_depth_limit || max_depth < 0)
        max_depth = walk_depth_limit;

    level levels[walk_depth_limit + 1];
    levels[0].stream = open_directory(AT_FDCWD, dir, nullptr, dir);
    if (!levels[0].stream)
        return -1;
    levels[0].path_length = dir_length;

    int depth = 0;
    while (depth >= 0) {
        level &here = levels[depth];
        // The end of a directory and a failure to read it end the level alike.
        const dirent *entry = readdir(here.stream.get());
        if (entry == nullptr) {
            here.stream.reset();
            depth--;
            continue;
        }
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        const std::size_t at = here.path_length;
        const std::size_t name_length = std::strlen(name);
        path[at] = '\0';
        if (at + 1 + name_length >= sizeof path) {
            std::printf("Path too long, skipped: %s/%s\n", path, name);
            continue;
        }
        path[at] = '/';
        std::memcpy(path + at + 1, name, name_length + 1);

        const int dirfd = ::dirfd(here.stream.get());
        struct stat seen;
        if (fstatat(dirfd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0) {
            std::printf("Unable to stat file: %s\n", path);
            continue;
        }
        if (std::strcmp(path, excluded_install) == 0 ||
            std::strcmp(path, excluded_release_list) == 0)
            continue;
        // A link may point anywhere on the camera; what it points to inside
        // the tree is reached through its own entry.
        if (S_ISLNK(seen.st_mode))
            continue;
        if (S_ISDIR(seen.st_mode)) {
            if (depth == max_depth) {
                std::printf("Too deep, skipped: %s\n", path);
                continue;
            }
            dir_ptr sub = open_directory(dirfd, name, &seen, path);
            if (!sub)
                continue;
            depth++;
            levels[depth].stream = std::move(sub);
            levels[depth].path_length = at + 1 + name_length;
            continue;
        }
        if (!S_ISREG(seen.st_mode)) {
            std::printf("Not a regular file: %s\n", path);
            continue;
        }
        visit_file(dirfd, name, seen, path, visit);
    }
    return 0;
}

bool walked_already(const struct stat &status)
{
    // Only a file of several names can be one the walk met: a lone inode
    // number may have been freed and given anew since.
    return status.st_nlink > 1 && handed_on.count({status.st_dev, status.st_ino}) != 0;
}

int decrypt_tree(const char *dir)
{
    return walk_tree(dir, decrypt_open_file);
}
