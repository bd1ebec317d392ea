#include "state/state_dir.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/io.hpp"
#include "state/private_file.hpp"

namespace {

constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Enough for a name that a race keeps replacing; then the caller hears why.
constexpr int attempts = 16;
// Subdirectories taken from one listing before they are removed: memory in
// proportion to the depth, whatever the number of entries.
constexpr std::size_t batch = 256;

bool own_state_dir(const struct stat &s)
{
    return S_ISDIR(s.st_mode) && s.st_uid == geteuid() && (s.st_mode & 07777) == 0700;
}

// The mount the directory FD is on: STATX_MNT_ID where the kernel has it,
// else mnt_id in its fdinfo. 0 when neither tells; the caller then has the
// listing's inode numbers alone.
std::uint64_t mount_of(int fd)
{
#if defined(STATX_MNT_ID)
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID) != 0)
        return sx.stx_mnt_id;
#endif
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    char text[512];
    if (read_small_file(path, text, sizeof text) <= 0)
        return 0;
    const char *line = std::strstr(text, "mnt_id:");
    return line == nullptr ? 0 : std::strtoull(line + 7, nullptr, 10);
}

// A listing of the directory FD through a descriptor of its own, so that FD
// stays the caller's. Null, with errno set, when it cannot be opened.
DIR *open_listing(int fd)
{
    const int list_fd = openat(fd, ".", dir_flags);
    DIR *d = list_fd < 0 ? nullptr : fdopendir(list_fd);
    if (d == nullptr && list_fd >= 0) {
        const int err = errno;
        close(list_fd);
        errno = err;
    }
    return d;
}

// A directory being removed: who it is, on which mount, its name in the one
// above, and a batch of its subdirectories still to be removed.
struct level {
    struct stat status;
    std::uint64_t mount;
    std::string name;
    std::vector<std::string> pending;
    bool listed; // the last listing saw every entry
};

// Enters L.name in DIR_FD, which is on mount UP_MOUNT, and takes it from
// whoever made it, so that nothing more is added, removed or renamed in it
// while it is emptied.
int enter(int dir_fd, std::uint64_t up_mount, level &l, unique_fd *fd)
{
    unique_fd opened(openat(dir_fd, l.name.c_str(), dir_flags));
    struct stat now;
    if (!opened.valid() || fstat(opened.get(), &now) != 0)
        return -1;
    if (!same_inode(now, l.status)) {
        errno = EAGAIN;
        return -1;
    }
    l.mount = mount_of(opened.get());
    if (l.mount != up_mount) {
        errno = EBUSY;
        return -1;
    }
    // Root may do both; without them the listing below may only race.
    static_cast<void>(fchown(opened.get(), geteuid(), getegid()) != 0 ||
                      fchmod(opened.get(), 0700) != 0);
    *fd = std::move(opened);
    return 0;
}

// Lists the directory FD once: removes everything in it but its
// subdirectories, of which a batch goes to L.pending.
int list(int fd, level &l)
{
    DIR *d = open_listing(fd);
    if (d == nullptr)
        return -1;
    int result = 0;
    l.listed = true;
    errno = 0;
    while (const dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        struct stat s;
        if (fstatat(fd, e->d_name, &s, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            result = -1;
            break;
        }
        if (S_ISDIR(s.st_mode)) {
            // A mount point lists the inode below the mount, not its root.
            if (s.st_dev != l.status.st_dev || s.st_ino != e->d_ino) {
                errno = EBUSY;
                result = -1;
                break;
            }
            if (l.pending.size() == batch) {
                l.listed = false;
                break;
            }
            l.pending.emplace_back(e->d_name);
        } else if (unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT) {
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
    return 0;
}

// Empties the directory HERE, entered as TOP. Iterative, one descriptor at a
// time: the way back up is "..", checked against the directory that was
// entered, so no depth runs out.
int empty(unique_fd here, level top)
{
    std::vector<level> levels;
    levels.push_back(std::move(top));
    if (list(here.get(), levels.back()) != 0)
        return -1;
    while (!levels.empty()) {
        level &l = levels.back();
        if (!l.pending.empty()) {
            level next{{}, 0, l.pending.back(), {}, false};
            l.pending.pop_back();
            if (fstatat(here.get(), next.name.c_str(), &next.status, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT)
                    continue;
                return -1;
            }
            if (!S_ISDIR(next.status.st_mode)) {
                if (unlinkat(here.get(), next.name.c_str(), 0) != 0 && errno != ENOENT)
                    return -1;
                continue;
            }
            unique_fd entered;
            if (enter(here.get(), l.mount, next, &entered) != 0 || list(entered.get(), next) != 0)
                return -1;
            levels.push_back(std::move(next));
            here = std::move(entered);
            continue;
        }
        if (!l.listed) {
            if (list(here.get(), l) != 0)
                return -1;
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

// No state directory, for the errno code: the caller says why in its own
// words.
expected<unique_fd> no_state_dir(int code)
{
    return errno_error(code, {});
}

bool run_file(const char *name)
{
    for (const char *own : {lock_file_name, handoff_file_name, progress_file_name, marks_file_name})
        if (std::strcmp(name, own) == 0)
            return true;
    return false;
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
    level l{top, 0, name, {}, false};
    unique_fd here;
    if (enter(dir_fd, mount_of(dir_fd), l, &here) != 0 || empty(std::move(here), std::move(l)) != 0)
        return -1;
    return unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : -1;
}

expected<unique_fd> open_state_dir(const char *path)
{
    std::string name;
    const unique_fd parent = open_parent(path, &name);
    if (!parent.valid())
        return no_state_dir(errno);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        unique_fd fd(openat(parent.get(), name.c_str(), dir_flags));
        if (!fd.valid()) {
            const int err = errno;
            if (err == ENOENT) {
                if (make_state_dir(parent.get(), name.c_str()) != 0 && errno != EEXIST)
                    return no_state_dir(errno);
                continue;
            }
            // Not a directory: removed unless a directory took its place
            // meanwhile, which the next look takes.
            if (err == ENOTDIR || err == ELOOP) {
                if (unlinkat(parent.get(), name.c_str(), 0) != 0 && errno != ENOENT &&
                    errno != EISDIR && errno != EPERM)
                    return no_state_dir(errno);
                continue;
            }
            return no_state_dir(err);
        }
        struct stat opened;
        if (fstat(fd.get(), &opened) != 0)
            return no_state_dir(errno);
        // Taken in place: once it is root's, nobody else can rename it on a
        // sticky RAM disk, nor add anything to it; what is in it goes under
        // the lock (tidy_state_dir).
        if (opened.st_uid != geteuid() && fchown(fd.get(), geteuid(), getegid()) != 0)
            return no_state_dir(errno);
        if ((opened.st_mode & 07777) != 0700 && fchmod(fd.get(), 0700) != 0)
            return no_state_dir(errno);
        struct stat named;
        if (fstatat(parent.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_inode(named, opened))
            return expected<unique_fd>(std::move(fd));
        // Renamed away before it was taken: looked at again.
    }
    return no_state_dir(EAGAIN);
}

expected<unique_fd> look_at_state_dir(const char *path)
{
    unique_fd fd(open(path, dir_flags));
    struct stat s;
    if (!fd.valid() || fstat(fd.get(), &s) != 0)
        return no_state_dir(errno);
    if (!own_state_dir(s)) {
        return no_state_dir(EPERM);
    }
    return expected<unique_fd>(std::move(fd));
}

state_dir open_run_state_dir(const char *path)
{
    expected<unique_fd> opened = open_state_dir(path);
    state_dir dir;
    if (opened)
        dir.fd = std::move(*opened);
    else
        dir.err = opened.fault().code;
    return dir;
}

int tidy_state_dir(int dir_fd)
{
    DIR *d = open_listing(dir_fd);
    if (d == nullptr)
        return -1;
    int err = 0;
    errno = 0;
    while (const dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        if (run_file(e->d_name) && keep_private_file(dir_fd, e->d_name) == 0)
            continue;
        // With more names, the lock may be held and the hand-off record may
        // name a hand-off that runs: their openers look before they replace.
        if (errno == EMLINK && (std::strcmp(e->d_name, lock_file_name) == 0 ||
                                std::strcmp(e->d_name, handoff_file_name) == 0))
            continue;
        // Each entry that can go, goes: the first failure is the one told.
        if (remove_whole(dir_fd, e->d_name) != 0 && err == 0)
            err = errno;
        errno = 0;
    }
    if (errno != 0 && err == 0)
        err = errno;
    closedir(d);
    errno = err;
    return err == 0 ? 0 : -1;
}

bool others_can_rename(const struct stat &status)
{
    return status.st_uid != geteuid() ||
           ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0);
}
