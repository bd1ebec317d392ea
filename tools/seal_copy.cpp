// --out and --open: the package copied into a new directory, which takes
// the asked-for name only once it is complete.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "seal_signal.hpp"
#include "seal_package.hpp"

namespace {

// pkg-unpack holds a file's length, padding and trailer included, in an int.
constexpr off_t largest_plaintext = off_t{INT_MAX} - block_length - image_trailer_length;

// Makes the file out_name in out_dir from name in in_dir through transform.
int make_file(int in_dir, const std::string &name, const struct stat *listed,
              const std::string &in_shown, int out_dir, const std::string &out_name,
              const std::string &out_shown, bool image, transform_fn transform, const settings &s,
              const package_key &key)
{
    struct stat status;
    const unique_fd in(open_file_in(in_dir, name, listed, in_shown, status));
    if (in.get() < 0)
        return -1;
    const unique_fd out(openat(out_dir, out_name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        const int err = errno;
        report(out_shown, err);
        return -1;
    }
    if (transform(in.get(), in_shown, status, image, s, out.get(), out_shown, key) != 0)
        return -1;
    return copy_owner_and_mode(out.get(), out_shown, status);
}

// The directories of the copy, below its setup directory, which is
// pkg-seal's own (mode 0700) while it is being made.
class copy_dirs {
  public:
    copy_dirs(int top, const std::string &shown) : top_(top), shown_(shown) {}
    int of(const std::string &rel)
    {
        if (fd_.get() < 0 || rel != rel_) {
            fd_ = unique_fd(
                open_dir_below(top_, rel, nullptr, rel.empty() ? shown_ : join(shown_, rel)));
            rel_ = rel;
        }
        return fd_.get();
    }

  private:
    int top_;
    std::string shown_;
    std::string rel_;
    unique_fd fd_;
};

// Makes the copy of one entry of the tree.
int make_entry(const package &p, std::size_t i, parent_dirs &from_dirs, copy_dirs &to_dirs,
               int copy_top, const std::string &copy_shown, transform_fn transform,
               const settings &s, const package_key &key)
{
    const tree_entry &e = p.entries[i];
    const std::string from = join(s.staging, e.rel);
    const std::string to_shown = join(copy_shown, e.rel);
    const int to = to_dirs.of(e.dir);
    if (to < 0)
        return -1;
    if (e.first_link >= 0) {
        const tree_entry &first = p.entries[static_cast<std::size_t>(e.first_link)];
        const unique_fd first_dir(open_dir_below(copy_top, first.dir, nullptr, copy_shown));
        if (first_dir.get() < 0 ||
            linkat(first_dir.get(), first.name.c_str(), to, e.name.c_str(), 0) != 0) {
            const int err = errno;
            report(to_shown, err);
            return -1;
        }
        return 0;
    }
    const int in_dir = e.kind == entry_kind::directory ? -1 : from_dirs.of(i);
    if (e.kind != entry_kind::directory && in_dir < 0)
        return -1;
    switch (e.kind) {
    case entry_kind::directory:
        // Its own mode once everything is in it, as it may forbid writing.
        if (mkdirat(to, e.name.c_str(), 0700) != 0) {
            const int err = errno;
            report(to_shown, err);
            return -1;
        }
        break;
    case entry_kind::sealed:
        return make_file(in_dir, e.name, &e.status, from, to, e.name, to_shown, false, transform, s,
                         key);
    case entry_kind::plain:
        return make_file(in_dir, e.name, &e.status, from, to, e.name, to_shown, false,
                         copy_transform, s, key);
    case entry_kind::symlink: {
        std::vector<char> target(static_cast<std::size_t>(e.status.st_size) + 1);
        const ssize_t n = readlinkat(in_dir, e.name.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
            const int err = n < 0 ? errno : ENAMETOOLONG;
            if (err == EINVAL)
                note(from, "changed while pkg-seal was at it: no longer a link");
            else
                report(from, err);
            return -1;
        }
        target[static_cast<std::size_t>(n)] = '\0';
        if (symlinkat(target.data(), to, e.name.c_str()) != 0) {
            const int err = errno;
            report(to_shown, err);
            return -1;
        }
        break;
    }
    case entry_kind::special:
        if (mknodat(to, e.name.c_str(), e.status.st_mode, e.status.st_rdev) != 0) {
            const int err = errno;
            report(to_shown, err);
            return -1;
        }
        break;
    }
    if ((e.status.st_uid != geteuid() || e.status.st_gid != getegid()) &&
        fchownat(to, e.name.c_str(), e.status.st_uid, e.status.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
    }
    // Made by pkg-seal in its own directory: not a link.
    if (e.kind == entry_kind::special &&
        fchmodat(to, e.name.c_str(), e.status.st_mode & 07777, 0) != 0) {
        const int err = errno;
        report(to_shown, err);
        return -1;
    }
    return 0;
}

// Whether name in dir is missing or an empty directory, which a finished
// copy can replace; reports otherwise. The copy's mode is its own, or the
// sealer's umask's, but never writable by others: whoever else can write
// into DIR could change the package before it is verified or shipped.
int usable_out(int dir, const std::string &name, const std::string &shown, mode_t *mode)
{
    struct stat status;
    if (fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        if (err != ENOENT) {
            report(shown, err);
            return -1;
        }
        const mode_t mask = umask(0);
        umask(mask);
        *mode = 0777 & ~mask & 0755;
        return 0;
    }
    std::vector<std::string> names;
    const unique_fd inner(S_ISDIR(status.st_mode) ? open_dir_below(dir, name, &status, shown) : -1);
    if (inner.get() < 0 || list_names(inner.get(), shown, names) != 0 || !names.empty()) {
        note(shown, "exists and is not an empty directory");
        return -1;
    }
    // The rename at the end replaces it with the copy.
    *mode = status.st_mode & 0755;
    return 0;
}

} // namespace

int seal_transform(int in, const std::string &in_name, const struct stat &status, bool image,
                   const settings &s, int out, const std::string &out_name, const package_key &key)
{
    if (status.st_size > largest_plaintext) {
        note(in_name, "too large: pkg-unpack takes files below 2 GiB");
        return -1;
    }
    return seal_stream(in, in_name, status.st_size, out, out_name, image && s.trailer, key);
}

int open_transform(int in, const std::string &in_name, const struct stat &status, bool image,
                   const settings &s, int out, const std::string &out_name, const package_key &key)
{
    std::string cause;
    verdict found = verdict::clean;
    if (diagnose(in, in_name, status.st_size, image, s.trailer, key, found, cause) != 0)
        return -1;
    // Decrypting cleanly a second time is what --verify suggests --open to
    // look into; a plaintext of whole blocks does so by chance.
    if (!cause.empty() && found != verdict::sealed_twice) {
        note(in_name, cause.c_str());
        return -1;
    }
    const off_t cipher_length = status.st_size - (image && s.trailer ? image_trailer_length : 0);
    return open_stream(in, in_name, cipher_length, out, out_name, key);
}

int copy_transform(int in, const std::string &in_name, const struct stat &status, bool,
                   const settings &, int out, const std::string &out_name, const package_key &)
{
    return copy_stream(in, in_name, status.st_size, out, out_name);
}

int copy_package(const package &p, const settings &s, const package_key &key,
                 transform_fn transform, const char *verb, EVP_PKEY *signing_key)
{
    const std::string &out = s.out;
    const std::size_t slash = out.rfind('/');
    const std::string parent = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : out.substr(0, slash);
    const std::string name = out.substr(slash == std::string::npos ? 0 : slash + 1);
    if (name.empty() || name == "." || name == "..") {
        note(out, "not a name for a new directory");
        return status_failed;
    }
    const unique_fd parent_dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent_dir.get() < 0) {
        // Named by what was asked for: a missing parent is the usual cause.
        const int err = errno;
        report(out, err);
        return status_failed;
    }
    mode_t out_mode = 0;
    if (usable_out(parent_dir.get(), name, out, &out_mode) != 0)
        return status_failed;
    std::string temp;
    for (int tries = 0; tries < 100 && temp.empty(); tries++) {
        const std::string candidate = own_name("dir");
        if (mkdirat(parent_dir.get(), candidate.c_str(), 0700) == 0)
            temp = candidate;
        else if (errno != EEXIST)
            break;
    }
    if (temp.empty()) {
        const int err = errno;
        report(out, err);
        return status_failed;
    }
    const std::string temp_shown = join(parent, temp);
    auto fail = [&]() {
        remove_tree(parent_dir.get(), temp);
        return status_failed;
    };
    const unique_fd top(open_dir_below(parent_dir.get(), temp, nullptr, temp_shown));
    struct stat top_status;
    if (top.get() < 0 || fstat(top.get(), &top_status) != 0 || top_status.st_uid != geteuid()) {
        note(temp_shown, "changed while pkg-seal was at it");
        return fail();
    }
    const std::string staging_shown = join(temp_shown, staging_name);
    unique_fd staging_out;
    if (p.root.get() >= 0) {
        if (mkdirat(top.get(), staging_name, 0700) != 0) {
            const int err = errno;
            report(staging_shown, err);
            return fail();
        }
        staging_out = unique_fd(open_dir_below(top.get(), staging_name, nullptr, staging_shown));
        if (staging_out.get() < 0)
            return fail();
        parent_dirs from_dirs(p.root.get(), p.root_status, s.staging, p.entries);
        copy_dirs to_dirs(staging_out.get(), staging_shown);
        for (std::size_t i = 0; i < p.entries.size(); i++)
            if (interrupted() != 0 || make_entry(p, i, from_dirs, to_dirs, staging_out.get(),
                                                 staging_shown, transform, s, key) != 0)
                return fail();
    }
    if (s.flash != nullptr &&
        (interrupted() != 0 ||
         make_file(p.image_dir.get(), p.image_file, nullptr, s.flash, top.get(), image_name,
                   join(temp_shown, image_name), true, transform, s, key) != 0))
        return fail();

    // Directory modes last, deepest first: one may forbid writing into it.
    for (std::size_t i = p.entries.size(); i-- > 0;) {
        const tree_entry &e = p.entries[i];
        if (e.kind != entry_kind::directory)
            continue;
        const std::string path = join(staging_shown, e.rel);
        const unique_fd dir(open_dir_below(staging_out.get(), e.rel, nullptr, path));
        if (dir.get() < 0 || fchmod(dir.get(), e.status.st_mode & 07777) != 0) {
            const int err = errno;
            report(path, err);
            return fail();
        }
    }
    // Signed inside the new directory, before the staging directory gets a
    // mode that may forbid writing: an interrupted run leaves no copy at all.
    if (signing_key != nullptr && staging_out.get() >= 0) {
        image_place image;
        if (s.flash != nullptr)
            image = {top.get(), image_name, join(out, image_name)};
        if (interrupted() != 0 || sign_package(staging_out.get(), join(out, staging_name), image,
                                               s.trailer, key, signing_key) != 0)
            return fail();
    }
    if (staging_out.get() >= 0) {
        const struct stat &from = p.root_status;
        if ((from.st_uid != geteuid() || from.st_gid != getegid()) &&
            fchown(staging_out.get(), from.st_uid, from.st_gid) != 0) {
        }
        if (fchmod(staging_out.get(), from.st_mode & 07777) != 0) {
            const int err = errno;
            report(staging_shown, err);
            return fail();
        }
    }
    if (interrupted() != 0)
        return fail();
    if (fchmod(top.get(), out_mode) != 0 ||
        renameat(parent_dir.get(), temp.c_str(), parent_dir.get(), name.c_str()) != 0) {
        const int err = errno;
        report(out, err);
        return fail();
    }
    for (const tree_entry &e : p.entries)
        if (e.kind == entry_kind::sealed)
            std::printf("%s %s\n", verb, join(join(out, staging_name), e.rel).c_str());
    if (s.flash != nullptr)
        std::printf("%s %s\n", verb, join(out, image_name).c_str());
    return 0;
}
