#include "package/state_dir.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Enough for a name that a race keeps replacing; then the caller hears why.
constexpr int attempts = 3;

unique_fd run_state;

bool same_inode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool own_state_dir(const struct stat &s)
{
    return S_ISDIR(s.st_mode) && s.st_uid == geteuid() && (s.st_mode & 07777) == 0700;
}

// A directory being removed: who it is, its name in the one above, and the
// subdirectories still to be removed from it.
struct level {
    struct stat status;
    std::string name;
    std::vector<std::string> pending;
};

// Enters NAME in DIR_FD, seen as SEEN, and takes it from whoever made it, so
// that nothing more is added, removed or renamed in it while it is emptied.
// Then removes everything in it but its subdirectories, which go to pending.
int enter(int dir_fd, level &l, unique_fd *fd)
{
    unique_fd opened(openat(dir_fd, l.name.c_str(), dir_flags));
    struct stat now;
    if (!opened.valid() || fstat(opened.get(), &now) != 0)
        return -1;
    if (!same_inode(now, l.status)) {
        errno = EAGAIN;
        return -1;
    }
    if (fchown(opened.get(), geteuid(), getegid()) != 0 || fchmod(opened.get(), 0700) != 0) {
        // Root may do both; without them the listing below may only race.
    }
    const int list_fd = openat(opened.get(), ".", dir_flags);
    DIR *d = list_fd < 0 ? nullptr : fdopendir(list_fd);
    if (d == nullptr) {
        const int err = errno;
        if (list_fd >= 0)
            close(list_fd);
        errno = err;
        return -1;
    }
    int result = 0;
    errno = 0;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat s;
        if (fstatat(opened.get(), name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            result = -1;
            break;
        }
        if (S_ISDIR(s.st_mode))
            l.pending.push_back(name);
        else if (unlinkat(opened.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            result = -1;
            break;
        }
        errno = 0;
    }
    const int err = errno;
    closedir(d);
    if (result != 0 || err != 0) {
        errno = err;
        return -1;
    }
    *fd = std::move(opened);
    return 0;
}

// Makes the directory NAME in DIR_FD with mode 0700 whatever the umask.
int make_state_dir(int dir_fd, const char *name)
{
    const mode_t umask_before = umask(077);
    const int made = mkdirat(dir_fd, name, 0700);
    const int err = errno;
    umask(umask_before);
    errno = err;
    return made;
}

// PATH split into its parent, opened, and its last name.
unique_fd open_parent(const char *path, std::string *name)
{
    const std::string whole = path;
    const std::size_t slash = whole.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : whole.substr(0, slash + 1);
    *name = slash == std::string::npos ? whole : whole.substr(slash + 1);
    return unique_fd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

} // namespace

int remove_whole(int dir_fd, const char *name)
{
    struct stat top;
    if (fstatat(dir_fd, name, &top, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : -1;
    if (!S_ISDIR(top.st_mode))
        return unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT ? 0 : -1;
    struct stat parent;
    if (fstat(dir_fd, &parent) != 0)
        return -1;
    // Another file system mounted here is not ours to empty.
    if (top.st_dev != parent.st_dev) {
        errno = EBUSY;
        return -1;
    }
    // Iterative, one descriptor at a time: the way back up is "..", checked
    // against the directory that was entered, so no depth runs out.
    std::vector<level> levels;
    levels.push_back({top, name, {}});
    unique_fd here;
    if (enter(dir_fd, levels.back(), &here) != 0)
        return -1;
    while (!levels.empty()) {
        level &l = levels.back();
        if (!l.pending.empty()) {
            level next{{}, l.pending.back(), {}};
            l.pending.pop_back();
            if (fstatat(here.get(), next.name.c_str(), &next.status, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT)
                    continue;
                return -1;
            }
            if (next.status.st_dev != l.status.st_dev) {
                errno = EBUSY;
                return -1;
            }
            unique_fd entered;
            if (!S_ISDIR(next.status.st_mode)) {
                if (unlinkat(here.get(), next.name.c_str(), 0) != 0 && errno != ENOENT)
                    return -1;
                continue;
            }
            if (enter(here.get(), next, &entered) != 0)
                return -1;
            levels.push_back(std::move(next));
            here = std::move(entered);
            continue;
        }
        const std::string emptied = l.name;
        levels.pop_back();
        if (levels.empty())
            break;
        unique_fd up(openat(here.get(), "..", dir_flags));
        struct stat up_status;
        if (!up.valid() || fstat(up.get(), &up_status) != 0)
            return -1;
        if (!same_inode(up_status, levels.back().status)) {
            errno = EAGAIN;
            return -1;
        }
        if (unlinkat(up.get(), emptied.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            return -1;
        here = std::move(up);
    }
    return unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : -1;
}

unique_fd open_state_dir(const char *path)
{
    std::string name;
    const unique_fd parent = open_parent(path, &name);
    if (!parent.valid())
        return unique_fd();
    int err = EAGAIN;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        struct stat seen;
        if (fstatat(parent.get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                return unique_fd();
            if (make_state_dir(parent.get(), name.c_str()) != 0) {
                if (errno == EEXIST)
                    continue;
                return unique_fd();
            }
            if (fstatat(parent.get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
        }
        if (!own_state_dir(seen)) {
            if (remove_whole(parent.get(), name.c_str()) != 0) {
                err = errno;
                // Replaced while it was being removed: look again.
                if (err == EAGAIN || err == ENOENT)
                    continue;
                return unique_fd();
            }
            continue;
        }
        unique_fd fd(openat(parent.get(), name.c_str(), dir_flags));
        if (!fd.valid()) {
            err = errno;
            if (err == ENOENT || err == ENOTDIR || err == ELOOP)
                continue;
            return unique_fd();
        }
        struct stat opened;
        if (fstat(fd.get(), &opened) != 0)
            return unique_fd();
        if (same_inode(opened, seen) && own_state_dir(opened))
            return fd;
        // Something else now: removed, and looked at again.
        err = EAGAIN;
        if (remove_whole(parent.get(), name.c_str()) != 0 && errno != EAGAIN)
            return unique_fd();
    }
    errno = err;
    return unique_fd();
}

unique_fd look_at_state_dir(const char *path)
{
    unique_fd fd(open(path, dir_flags));
    struct stat s;
    if (!fd.valid() || fstat(fd.get(), &s) != 0)
        return unique_fd();
    if (!own_state_dir(s)) {
        errno = EPERM;
        return unique_fd();
    }
    return fd;
}

int open_run_state_dir(const char *path)
{
    run_state = open_state_dir(path);
    return run_state.valid() ? 0 : -1;
}

int state_dir_fd()
{
    return run_state.get();
}
