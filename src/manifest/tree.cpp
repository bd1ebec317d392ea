#include "manifest/tree.hpp"

#include "base/fd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <openssl/evp.h>
#include <unistd.h>

namespace {

// The deepest tree the walk enters; the manifest's path cap allows no more.
constexpr int depth_limit = 2048;
// The hashing buffer: the largest file costs no more than this.
constexpr std::size_t hash_buffer_cap = std::size_t{1024} * 1024;

struct dir_closer {
    void operator()(DIR *d) const { closedir(d); }
};

const char *type_name(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return "a directory";
    case S_IFREG:
        return "a file";
    case S_IFLNK:
        return "a symbolic link";
    case S_IFIFO:
        return "a FIFO";
    case S_IFSOCK:
        return "a socket";
    case S_IFCHR:
    case S_IFBLK:
        return "a device node";
    default:
        return "of an unknown type";
    }
}

const char *type_name(manifest_type type)
{
    switch (type) {
    case manifest_type::directory:
        return "a directory";
    case manifest_type::file:
        return "a file";
    case manifest_type::link:
        return "a symbolic link";
    }
    return "";
}

std::string join(const std::string &dir, const std::string &name)
{
    return dir.empty() ? name : dir + "/" + name;
}

// The names in the open directory, sorted by their bytes.
int sorted_names(int dirfd, std::vector<std::string> &names)
{
    // A descriptor of its own: closedir closes it, and the caller keeps dirfd.
    const int fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    std::unique_ptr<DIR, dir_closer> d(fdopendir(fd));
    if (!d) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    rewinddir(d.get());
    for (;;) {
        errno = 0;
        const dirent *entry = readdir(d.get());
        if (entry == nullptr) {
            if (errno != 0)
                return -1;
            break;
        }
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    std::sort(names.begin(), names.end());
    return 0;
}

int walk_level(int dirfd, const std::string &dir, int depth, tree_visitor &visitor)
{
    std::vector<std::string> names;
    if (sorted_names(dirfd, names) != 0) {
        const int err = errno;
        visitor.trouble(dir, std::string("cannot be read: ") + std::strerror(err));
        return 0;
    }
    for (const std::string &name : names) {
        if (depth == 0 && name == manifest_name)
            continue;
        tree_item item;
        item.path = join(dir, name);
        if (item.path.size() > manifest_path_cap) {
            visitor.trouble(item.path, "path too long");
            continue;
        }
        if (fstatat(dirfd, name.c_str(), &item.status, AT_SYMLINK_NOFOLLOW) != 0) {
            const int err = errno;
            visitor.trouble(item.path, std::string("cannot be looked at: ") + std::strerror(err));
            continue;
        }
        if (S_ISLNK(item.status.st_mode)) {
            std::vector<char> target(manifest_path_cap + 2);
            const ssize_t n = readlinkat(dirfd, name.c_str(), target.data(), target.size());
            if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
                const int err = n < 0 ? errno : ENAMETOOLONG;
                visitor.trouble(item.path, std::string("cannot be read: ") + std::strerror(err));
                continue;
            }
            item.target.assign(target.data(), static_cast<std::size_t>(n));
        }
        int held = -1;
        if (S_ISREG(item.status.st_mode) || S_ISDIR(item.status.st_mode)) {
            held = S_ISREG(item.status.st_mode)
                       ? open_seen_regular(dirfd, name.c_str(), item.status)
                       : openat(dirfd, name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
            if (held < 0) {
                const int err = errno;
                visitor.trouble(item.path,
                                err == ESTALE || err == ELOOP || err == ENOTDIR
                                    ? "changed while being opened"
                                    : std::string("cannot be opened: ") + std::strerror(err));
                continue;
            }
        }
        const unique_fd owner(held);
        if (S_ISDIR(item.status.st_mode)) {
            struct stat opened;
            if (fstat(held, &opened) != 0 || opened.st_dev != item.status.st_dev ||
                opened.st_ino != item.status.st_ino) {
                visitor.trouble(item.path, "changed while being opened");
                continue;
            }
        } else {
            item.fd = held;
        }
        const int next = visitor.visit(item);
        if (next < 0)
            return -1;
        if (next == 0 && S_ISDIR(item.status.st_mode)) {
            if (depth + 1 >= depth_limit) {
                visitor.trouble(item.path, "too deep");
                continue;
            }
            if (walk_level(held, item.path, depth + 1, visitor) != 0)
                return -1;
        }
    }
    return 0;
}

// The comparison as a visitor: each entry met is looked up in the manifest
// and marked as met.
class comparing_visitor : public tree_visitor {
  public:
    comparing_visitor(const std::string &root_name, const manifest &m, content_check &check,
                      fault_list &faults)
        : root_name_(root_name), m_(m), check_(check), faults_(faults),
          met_(m.entries.size(), false)
    {
    }

    int visit(const tree_item &item) override
    {
        const std::string name = full(item.path);
        const auto &entries = m_.entries;
        const auto at = std::lower_bound(entries.begin(), entries.end(), item.path,
                                         [](const manifest_entry &e, const std::string &p) {
                                             return manifest_path_less(e.path, p);
                                         });
        const mode_t type = item.status.st_mode & S_IFMT;
        const bool special = type != S_IFDIR && type != S_IFREG && type != S_IFLNK;
        if (at == entries.end() || at->path != item.path) {
            fault(name,
                  special
                      ? std::string(type_name(item.status.st_mode)) + ", which no package may hold"
                      : std::string(type_name(item.status.st_mode)) + " not in the manifest");
            return 1;
        }
        const manifest_entry &e = *at;
        met_[static_cast<std::size_t>(at - entries.begin())] = true;
        if (special) {
            fault(name,
                  std::string(type_name(item.status.st_mode)) + ", which no package may hold");
            return 1;
        }
        const manifest_type found = type == S_IFDIR   ? manifest_type::directory
                                    : type == S_IFREG ? manifest_type::file
                                                      : manifest_type::link;
        if (found != e.type) {
            fault(name, std::string(type_name(item.status.st_mode)) + ", the manifest lists " +
                            type_name(e.type));
            return 1;
        }
        if (e.type != manifest_type::link && (item.status.st_mode & 07777) != e.mode)
            fault(name, "mode " + mode_octal(item.status.st_mode) + ", the manifest says " +
                            mode_octal(e.mode));
        if (e.type == manifest_type::link && item.target != e.target)
            fault(name, "link target " + display_path(item.target) + ", the manifest says " +
                            display_path(e.target));
        if (e.type == manifest_type::file)
            check_.file(e, item.fd, item.status, name, faults_);
        return 0;
    }

    void trouble(const std::string &path, const std::string &what) override
    {
        fault(full(path), what);
        // Its entry, if listed, counts as met: the trouble names it already.
        const auto &entries = m_.entries;
        const auto at = std::lower_bound(entries.begin(), entries.end(), path,
                                         [](const manifest_entry &e, const std::string &p) {
                                             return manifest_path_less(e.path, p);
                                         });
        if (at != entries.end() && at->path == path)
            met_[static_cast<std::size_t>(at - entries.begin())] = true;
    }

    void missing()
    {
        for (std::size_t i = 0; i < met_.size(); i++)
            if (!met_[i])
                fault(full(m_.entries[i].path),
                      std::string("missing: the manifest lists ") + type_name(m_.entries[i].type));
    }

  private:
    std::string full(const std::string &path) const
    {
        return root_name_ + "/" + display_path(path);
    }
    void fault(const std::string &path, const std::string &what)
    {
        faults_.push_back({path, what});
    }

    const std::string &root_name_;
    const manifest &m_;
    content_check &check_;
    fault_list &faults_;
    std::vector<bool> met_;
};

} // namespace

int open_seen_regular(int dirfd, const char *name, const struct stat &seen)
{
    // A path descriptor first: an open for reading runs a device's driver,
    // and the name may have been swapped for one since it was looked at.
    const int path_fd = openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (path_fd < 0)
        return -1;
    const unique_fd held(path_fd);
    struct stat status;
    if (fstat(path_fd, &status) != 0)
        return -1;
    if (!S_ISREG(status.st_mode) || status.st_dev != seen.st_dev || status.st_ino != seen.st_ino) {
        errno = ESTALE;
        return -1;
    }
    char through[32];
    std::snprintf(through, sizeof through, "/proc/self/fd/%d", path_fd);
    int fd = open(through, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // No /proc: by name again, and the inode compared afterwards.
        fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat opened;
        if (fd >= 0 && (fstat(fd, &opened) != 0 || opened.st_dev != seen.st_dev ||
                        opened.st_ino != seen.st_ino)) {
            close(fd);
            errno = ESTALE;
            return -1;
        }
    }
    return fd;
}

int walk_package_tree(int root_fd, tree_visitor &visitor)
{
    return walk_level(root_fd, std::string(), 0, visitor);
}

void check_package_tree(int root_fd, const std::string &root_name, const manifest &m,
                        content_check &check, fault_list &faults)
{
    comparing_visitor visitor(root_name, m, check, faults);
    walk_package_tree(root_fd, visitor);
    visitor.missing();
}

void check_package_image(int dirfd, const char *name, const std::string &shown, const manifest &m,
                         content_check &check, fault_list &faults)
{
    const std::string &path = shown;
    struct stat seen;
    if (fstatat(dirfd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        if (err != ENOENT)
            faults.push_back({path, std::string("cannot be looked at: ") + std::strerror(err)});
        else if (m.image.present)
            faults.push_back({path, "missing: the manifest lists a flash image"});
        return;
    }
    if (!m.image.present) {
        faults.push_back({path, "a flash image, the manifest lists none"});
        return;
    }
    if (!S_ISREG(seen.st_mode)) {
        faults.push_back({path, std::string(type_name(seen.st_mode)) + ", not a file"});
        return;
    }
    const int fd = open_seen_regular(dirfd, name, seen);
    if (fd < 0) {
        const int err = errno;
        faults.push_back({path, err == ESTALE
                                    ? std::string("changed while being opened")
                                    : std::string("cannot be opened: ") + std::strerror(err)});
        return;
    }
    const unique_fd owner(fd);
    check.image(m.image, fd, seen, path, faults);
}

int sha256_of_file(int fd, sha256_digest &digest, std::uint64_t &length)
{
    struct stat status;
    if (fstat(fd, &status) != 0)
        return -1;
    // A small file takes a small buffer; a large one no more than the cap.
    const std::size_t size = status.st_size < 0 ? 0 : static_cast<std::size_t>(status.st_size);
    const std::size_t buffer_size = size + 1 < hash_buffer_cap ? size + 1 : hash_buffer_cap;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[buffer_size]);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!buffer || !ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        errno = ENOMEM;
        return -1;
    }
    length = 0;
    for (;;) {
        const ssize_t n = pread(fd, buffer.get(), buffer_size, static_cast<off_t>(length));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(n)) != 1) {
            errno = EIO;
            return -1;
        }
        length += static_cast<std::uint64_t>(n);
    }
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), nullptr) != 1) {
        errno = EIO;
        return -1;
    }
    return 0;
}

std::string display_path(const std::string &path)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < ' ' || c == 0x7f || c == '%') {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string mode_octal(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}
