#include "verify/ownership.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/handles.hpp"
#include "base/io.hpp"
#include "base/output.hpp"
#include "base/walk.hpp"
#include "decrypt/package.hpp"
#include "format/camera.hpp"
#include "manifest/tree.hpp"

namespace {

constexpr const char access_acl[] = "system.posix_acl_access";
constexpr const char default_acl[] = "system.posix_acl_default";
constexpr const char capability[] = "security.capability";
// The tags of an ACL's named entries in the attribute's value, which is a
// 4-byte version and then 8 bytes an entry (tag, permissions, id), little
// endian.
constexpr unsigned acl_named_user = 0x02;
constexpr unsigned acl_named_group = 0x08;

// What the look at the package found so far.
struct findings {
    fault_list faults;
    bool leases_off_said = false;
};

// ramfs, or a tmpfs without POSIX ACLs, keeps no such attribute.
bool no_attribute(int err)
{
#if ENOTSUP != EOPNOTSUPP
    if (err == ENOTSUP)
        return true;
#endif
    return err == ENODATA || err == EOPNOTSUPP;
}

// Reads the attribute name of the open fd (never a path descriptor, which
// gives EBADF) into value. Whether there is one.
expected<bool> read_attribute(int fd, const char *name, std::vector<unsigned char> &value)
{
    ssize_t size = fgetxattr(fd, name, nullptr, 0);
    if (size >= 0) {
        value.resize(static_cast<std::size_t>(size));
        size = fgetxattr(fd, name, value.data(), value.size());
    }
    if (size < 0) {
        const int err = errno;
        if (no_attribute(err))
            return false;
        return errno_error(err, "cannot be looked at");
    }
    value.resize(static_cast<std::size_t>(size));
    return true;
}

// The first named user or group in an ACL's value, or empty.
std::string named_in(const std::vector<unsigned char> &acl)
{
    for (std::size_t at = 4; at + 8 <= acl.size(); at += 8) {
        const unsigned tag = acl[at] | static_cast<unsigned>(acl[at + 1]) << 8;
        std::uint32_t id = 0;
        for (int i = 3; i >= 0; i--)
            id = id << 8 | acl[at + 4 + static_cast<std::size_t>(i)];
        if (tag == acl_named_user)
            return "user " + std::to_string(id);
        if (tag == acl_named_group)
            return "group " + std::to_string(id);
    }
    return std::string();
}

std::string cannot_look(int err)
{
    return std::string("cannot be looked at: ") + std::strerror(err);
}

// What the extended attributes of the open entry let others do, or empty.
// Once the group bits (an ACL's mask) deny write, a named entry cannot
// write either; it is refused all the same, as the real cause.
std::string what_attributes_allow(int fd, const struct stat &status)
{
    std::vector<unsigned char> value;
    expected<bool> found = read_attribute(fd, access_acl, value);
    if (!found)
        return found.fault().describe();
    const std::string named = *found ? named_in(value) : std::string();
    if (!named.empty())
        return "its ACL names " + named;
    if (S_ISDIR(status.st_mode)) {
        found = read_attribute(fd, default_acl, value);
        if (!found || *found)
            return !found ? found.fault().describe()
                          : "a default ACL, which entries made in it inherit";
    }
    if (S_ISREG(status.st_mode)) {
        // Not signed; a write would clear it, but the run writes only some
        // files, and which ones is known only after the verification.
        found = read_attribute(fd, capability, value);
        if (!found || *found)
            return !found ? found.fault().describe()
                          : "carries security.capability, which is not signed";
    }
    return std::string();
}

// The access mode of descriptor fd of process pid, from its fdinfo; -1 when
// it cannot be read.
int access_mode_of(const char *pid, const char *fd)
{
    const std::string info = std::string("/proc/") + pid + "/fdinfo/" + fd;
    char text[256];
    if (read_small_file(info.c_str(), text, sizeof text) <= 0)
        return -1;
    const char *flags = std::strstr(text, "flags:");
    if (flags == nullptr)
        return -1;
    return static_cast<int>(std::strtoul(flags + 6, nullptr, 8) & O_ACCMODE);
}

// The processes that /proc shows holding the file open for writing: a
// writable mapping, or a process of another PID namespace, it does not show.
std::string writers_of(const struct stat &status)
{
    std::string pids;
    const std::string self = std::to_string(getpid());
    const dir_ptr proc(opendir("/proc"));
    while (proc) {
        const dirent *p = readdir(proc.get());
        if (p == nullptr)
            break;
        char *end = nullptr;
        if (std::strtol(p->d_name, &end, 10) <= 0 || *end != '\0' || self == p->d_name)
            continue;
        const std::string fds = std::string("/proc/") + p->d_name + "/fd";
        const dir_ptr held(opendir(fds.c_str()));
        bool writes = false;
        while (held && !writes) {
            const dirent *f = readdir(held.get());
            if (f == nullptr)
                break;
            struct stat opened;
            writes = f->d_name[0] != '.' &&
                     fstatat(dirfd(held.get()), f->d_name, &opened, 0) == 0 &&
                     opened.st_dev == status.st_dev && opened.st_ino == status.st_ino &&
                     access_mode_of(p->d_name, f->d_name) > O_RDONLY;
        }
        if (writes)
            pids += (pids.empty() ? "" : ", ") + std::string(p->d_name);
    }
    if (pids.empty())
        return "another process";
    return (pids.find(',') == std::string::npos ? "process " : "processes ") + pids;
}

// Whether a process holds the regular file open for writing, the run
// itself included: a read lease is refused then, and only then. The lease
// goes at once, since held it would break the run's own open for writing
// and send a signal at anyone else's.
std::string who_writes(int fd, const struct stat &status, findings &found)
{
    if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        // If not now, released when the walk closes fd, right after.
        (void)fcntl(fd, F_SETLEASE, F_UNLCK);
        return std::string();
    }
    const int err = errno;
    if (err == EAGAIN)
        return "open for writing by " + writers_of(status);
    if (err != EINVAL)
        return std::string("cannot be checked for writers: ") + std::strerror(err);
    // fs.leases-enable=0: refusing would block every upgrade on this kernel.
    if (!found.leases_off_said)
        to_stderr("Open writers not checked: this kernel grants no leases "
                  "(fs.leases-enable=0)\n");
    found.leases_off_said = true;
    return std::string();
}

// Looks at one entry; fd is the entry open (not a path descriptor), or -1
// for a link or a special file.
void look(int fd, const struct stat &status, bool sticky_ok, const std::string &name,
          findings &found)
{
    std::string what = who_else_can_change(status, sticky_ok);
    if (what.empty() && fd >= 0)
        what = what_attributes_allow(fd, status);
    if (what.empty() && fd >= 0 && S_ISREG(status.st_mode))
        what = who_writes(fd, status, found);
    if (!what.empty())
        found.faults.push_back({name, what});
}

// Every entry below setup/, the manifest included, on the one walk, each
// file open for reading. What the walk cannot reach is left to the
// verification, which walks the same tree.
class owner_visitor : public walk_visitor {
  public:
    explicit owner_visitor(findings &found) : found_(found) {}

    walk_step visit(const walk_entry &e) override
    {
        const std::string name = std::string(staging_dir) + "/" + display_path(std::string(e.rel));
        if (e.kind != walk_kind::directory) {
            look(e.fd, e.status, false, name, found_);
            return walk_step::go_on;
        }
        // Opened again for its attributes: the walk keeps its own descriptor.
        walk_fault fault = walk_fault::cannot_open;
        const unique_fd dir(open_seen_directory(e.dir, e.name, &e.status, fault));
        const int err = errno;
        if (dir.valid())
            look(dir.get(), e.status, false, name, found_);
        else
            found_.faults.push_back({name, cannot_look(err)});
        return walk_step::go_on;
    }

    walk_step trouble(const walk_problem &) override { return walk_step::go_on; }

  private:
    findings &found_;
};

// The names of path in order, for a stack whose back comes first.
void push_names(const std::string &path, std::vector<std::string> &left)
{
    std::size_t end = path.size();
    while (end > 0) {
        const std::size_t slash = path.rfind('/', end - 1);
        const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
        if (end > start)
            left.push_back(path.substr(start, end - start));
        if (slash == std::string::npos)
            break;
        end = slash;
    }
}

// The target of the link name in dir, or why it cannot be read.
std::string link_target(int dir, const std::string &name, std::string &to)
{
    char target[PATH_MAX];
    const ssize_t n = readlinkat(dir, name.c_str(), target, sizeof target);
    if (n < 0)
        return cannot_look(errno);
    if (n == 0 || static_cast<std::size_t>(n) == sizeof target)
        return cannot_look(n == 0 ? ENOENT : ENAMETOOLONG);
    to.assign(target, static_cast<std::size_t>(n));
    return std::string();
}

// Resolves the RAM disk from /, as the kernel does, looking at every
// directory on the way and at every symbolic link (root's, then followed):
// whoever can write a directory above an entry can rename the entry. Returns
// the RAM disk open, or an empty owner when the path ends short of it
// (named by the verification unless a fault was found).
unique_fd look_along_path(findings &found)
{
    struct level {
        unique_fd fd;
        std::string path; // as resolved, from /
    };
    std::vector<level> levels;
    levels.push_back({unique_fd(open("/", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC)), "/"});
    struct stat status;
    if (!levels.back().fd.valid() || fstat(levels.back().fd.get(), &status) != 0) {
        const int err = errno;
        found.faults.push_back({"/", cannot_look(err)});
        return unique_fd();
    }
    look(levels.back().fd.get(), status, true, "/", found);
    std::vector<std::string> left;
    push_names(ramdisk_path, left);
    int links = 0;
    while (!left.empty()) {
        const std::string name = left.back();
        left.pop_back();
        if (name == "." || (name == ".." && levels.size() == 1))
            continue;
        if (name == "..") {
            levels.pop_back();
            continue;
        }
        const level &here = levels.back();
        const std::string path = (here.path == "/" ? "" : here.path) + "/" + name;
        const std::string shown = display_path(path);
        if (fstatat(here.fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            const int err = errno;
            if (err != ENOENT)
                found.faults.push_back({shown, cannot_look(err)});
            return unique_fd();
        }
        if (S_ISLNK(status.st_mode)) {
            std::string to;
            const std::string what = status.st_uid != 0 ? who_else_can_change(status, true)
                                     : ++links > link_hops_cap
                                         ? cannot_look(ELOOP)
                                         : link_target(here.fd.get(), name, to);
            if (!what.empty()) {
                found.faults.push_back({shown, what});
                return unique_fd();
            }
            if (to[0] == '/')
                levels.resize(1);
            push_names(to, left);
            continue;
        }
        if (!S_ISDIR(status.st_mode))
            return unique_fd();
        walk_fault fault = walk_fault::cannot_open;
        unique_fd fd(open_seen_directory(here.fd.get(), name.c_str(), &status, fault));
        if (!fd.valid()) {
            const int err = errno;
            found.faults.push_back({shown, cannot_look(err)});
            return unique_fd();
        }
        look(fd.get(), status, true, shown, found);
        levels.push_back({std::move(fd), path});
    }
    return std::move(levels.back().fd);
}

// The entry name in the RAM disk, looked at without following a link and
// opened only as the regular file or directory it was seen as; a missing one
// is passed over.
void look_in_ramdisk(int ramdisk, const char *name, const std::string &shown, findings &found)
{
    struct stat seen;
    if (fstatat(ramdisk, name, &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        if (err != ENOENT)
            found.faults.push_back({shown, cannot_look(err)});
        return;
    }
    walk_fault fault = walk_fault::cannot_open;
    struct stat status = seen;
    unique_fd fd;
    if (S_ISREG(seen.st_mode))
        fd.reset(open_seen_inode(ramdisk, name, seen, walk_open::read_only, status, fault));
    else if (S_ISDIR(seen.st_mode))
        fd.reset(open_seen_directory(ramdisk, name, &seen, fault));
    if ((S_ISREG(seen.st_mode) || S_ISDIR(seen.st_mode)) && !fd.valid()) {
        const int err = errno;
        found.faults.push_back({shown, cannot_look(err)});
        return;
    }
    look(fd.get(), status, false, shown, found);
    if (S_ISDIR(seen.st_mode)) {
        owner_visitor visitor(found);
        walk_options options(package_path_limit);
        options.files = walk_open::read_only;
        // What the walk cannot reach, the verification names: it walks the same tree.
        (void)walk_tree(fd.get(), ".", options, visitor);
    }
}

} // namespace

std::string who_else_can_change(const struct stat &status, bool sticky_ok)
{
    if (status.st_uid != 0)
        return "owned by uid " + std::to_string(status.st_uid) + ", not root";
    const bool sticky = sticky_ok && S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0;
    if (sticky)
        return std::string();
    return who_else_can_write(status);
}

int refuse_unless_root_only()
{
    findings found;
    const unique_fd ramdisk = look_along_path(found);
    if (ramdisk.valid()) {
        look_in_ramdisk(ramdisk.get(), setup_name, staging_dir, found);
        look_in_ramdisk(ramdisk.get(), flash_image_name, flash_image_path, found);
    }
    const fault_list &faults = found.faults;
    if (faults.empty())
        return 0;
    for (const manifest_fault &f : faults)
        to_stdout("Package fault: %s: %s\n", f.path.c_str(), f.what.c_str());
    to_stdout("Package refused: %zu %s that anyone but root could change while it runs; nothing "
              "was changed\n",
              faults.size(), faults.size() == 1 ? "entry" : "entries");
    return -1;
}
