// --out and --open: the package copied into a new directory, which takes
// the asked-for name only once it is complete.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/output.hpp"
#include "seal_copy.hpp"
#include "seal_output.hpp"
#include "seal_package.hpp"
#include "seal_signal.hpp"
#include "seal_status.hpp"

namespace {

// pkg-unpack holds a file's length, padding and trailer included, in an int.
constexpr off_t largest_plaintext = off_t{INT_MAX} - block_length - image_trailer_length;

// A new file name in dir, open for writing.
expected<unique_fd> create_file(int dir, const std::string &name, const std::string &shown)
{
    unique_fd fd(
        openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
        return errno_error(errno, shown);
    return expected<unique_fd>(std::move(fd));
}

// Makes the file out_name in out_dir from name in in_dir through transform.
int make_file(int in_dir, const std::string &name, const struct stat *listed,
              const std::string &in_shown, int out_dir, const std::string &out_name,
              const std::string &out_shown, bool image, transform_fn transform, const settings &s,
              const package_key &key)
{
    struct stat status;
    const unique_fd in(opened_or_said(open_file_in(in_dir, name, listed, in_shown, status)));
    if (in.get() < 0)
        return -1;
    const unique_fd out(opened_or_said(create_file(out_dir, out_name, out_shown)));
    if (out.get() < 0)
        return -1;
    if (transform(in.get(), in_shown, status, image, s, out.get(), out_shown, key) != 0)
        return -1;
    if (const expected<void> given = copy_owner_and_mode(out.get(), nullptr, status, out_shown);
        !given) {
        report(given.fault());
        return -1;
    }
    return 0;
}

// The directories of the copy, below its setup directory, which is
// pkg-seal's own (mode 0700) while it is being made.
class copy_dirs {
  public:
    copy_dirs(int top, const std::string &shown) : top_(top), shown_(shown) {}
    int of(const std::string &rel)
    {
        if (fd_.get() < 0 || rel != rel_) {
            fd_ = unique_fd(opened_or_said(
                open_dir_below(top_, rel, nullptr, rel.empty() ? shown_ : join(shown_, rel))));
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

// Makes the copy of e, a directory, a link or a special file, in to.
expected<void> make_node(const tree_entry &e, int in_dir, int to, const std::string &from,
                         const std::string &to_shown)
{
    switch (e.kind) {
    case entry_kind::directory:
        // Its own mode once everything is in it, as it may forbid writing.
        if (mkdirat(to, e.name.c_str(), 0700) != 0)
            return errno_error(errno, to_shown);
        break;
    case entry_kind::symlink: {
        std::vector<char> target(static_cast<std::size_t>(e.status.st_size) + 1);
        const ssize_t n = readlinkat(in_dir, e.name.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
            const int err = n < 0 ? errno : ENAMETOOLONG;
            if (err == EINVAL)
                return noted(from, "changed while pkg-seal was at it: no longer a link");
            return errno_error(err, from);
        }
        target[static_cast<std::size_t>(n)] = '\0';
        if (symlinkat(target.data(), to, e.name.c_str()) != 0)
            return errno_error(errno, to_shown);
        break;
    }
    case entry_kind::special:
        if (mknodat(to, e.name.c_str(), e.status.st_mode, e.status.st_rdev) != 0)
            return errno_error(errno, to_shown);
        break;
    case entry_kind::sealed:
    case entry_kind::plain:
    case entry_kind::as_signed:
        // Files, made by make_file.
        return {};
    }
    // A directory takes its mode once it is filled; a link has none.
    return copy_owner_and_mode(to, e.name.c_str(), e.status, to_shown,
                               e.kind == entry_kind::special);
}

// Makes the copy of e, a second name of first, which is copied already, in
// to. A directory of first's that cannot be opened is said at once, and the
// link after it.
expected<void> make_link(const tree_entry &e, const tree_entry &first, int to, int copy_top,
                         const std::string &copy_shown, const std::string &to_shown)
{
    const unique_fd first_dir(
        opened_or_said(open_dir_below(copy_top, first.dir, nullptr, copy_shown)));
    if (first_dir.get() < 0 ||
        linkat(first_dir.get(), first.name.c_str(), to, e.name.c_str(), 0) != 0)
        return errno_error(errno, to_shown);
    return {};
}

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
    if (e.first_link >= 0)
        return done_or_said(make_link(e, p.entries[static_cast<std::size_t>(e.first_link)], to,
                                      copy_top, copy_shown, to_shown));
    const int in_dir = e.kind == entry_kind::directory ? -1 : from_dirs.of(i);
    if (e.kind != entry_kind::directory && in_dir < 0)
        return -1;
    if (e.kind == entry_kind::sealed)
        return make_file(in_dir, e.name, &e.status, from, to, e.name, to_shown, false, transform, s,
                         key);
    if (e.kind == entry_kind::plain || e.kind == entry_kind::as_signed)
        return make_file(in_dir, e.name, &e.status, from, to, e.name, to_shown, false,
                         copy_transform, s, key);
    if (const expected<void> made = make_node(e, in_dir, to, from, to_shown); !made) {
        report(made.fault());
        return -1;
    }
    return 0;
}

// Whether name in dir is missing or an empty directory, which a finished
// copy can replace; fails otherwise. The copy's mode is its own, or the
// sealer's umask's, but never writable by others: whoever else can write
// into DIR could change the package before it is verified or shipped.
expected<void> usable_out(int dir, const std::string &name, const std::string &shown, mode_t *mode)
{
    struct stat status;
    if (fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        if (err != ENOENT)
            return errno_error(err, shown);
        const mode_t mask = umask(0);
        umask(mask);
        *mode = 0777 & ~mask & 0755;
        return {};
    }
    // One that cannot be opened or read is said so first.
    bool empty_dir = false;
    if (S_ISDIR(status.st_mode)) {
        const unique_fd inner(opened_or_said(open_dir_below(dir, name, &status, shown)));
        if (inner.valid()) {
            const expected<std::vector<std::string>> names = list_names(inner.get(), shown);
            if (!names)
                report(names.fault());
            empty_dir = names && names->empty();
        }
    }
    if (!empty_dir)
        return noted(shown, "exists and is not an empty directory");
    // The rename at the end replaces it with the copy.
    *mode = status.st_mode & 0755;
    return {};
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

namespace {

// The copy being made: a directory of pkg-seal's own beside out, renamed to
// out once it is complete; removed whole on any failure.
class package_copy {
  public:
    package_copy(const package &p, const settings &s, const package_key &key,
                 transform_fn transform)
        : p_(p), s_(s), key_(key), transform_(transform)
    {
    }
    ~package_copy()
    {
        if (!temp_.empty() && !done_)
            remove_tree(parent_dir_.get(), temp_);
    }

    // The steps' faults are said here at the latest, before the copy is
    // removed.
    int run(const char *verb, EVP_PKEY *signing_key)
    {
        if (done_or_said(make_top()) != 0 ||
            (p_.root.get() >= 0 && (done_or_said(make_staging()) != 0 || copy_tree() != 0)) ||
            (s_.flash != nullptr && copy_image() != 0) || done_or_said(set_dir_modes()) != 0 ||
            (signing_key != nullptr && sign(signing_key) != 0) || finish() != 0)
            return status_failed;
        list_made(verb);
        return 0;
    }

  private:
    // The new directory beside out, pkg-seal's own (mode 0700) while it is
    // being made.
    expected<void> make_top()
    {
        const std::string &out = s_.out;
        const std::size_t slash = out.rfind('/');
        parent_ = slash == std::string::npos ? "." : slash == 0 ? "/" : out.substr(0, slash);
        name_ = out.substr(slash == std::string::npos ? 0 : slash + 1);
        if (name_.empty() || name_ == "." || name_ == "..")
            return noted(out, "not a name for a new directory");
        parent_dir_ = unique_fd(open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Named by what was asked for: a missing parent is the usual cause.
        if (parent_dir_.get() < 0)
            return errno_error(errno, out);
        if (expected<void> usable = usable_out(parent_dir_.get(), name_, out, &out_mode_); !usable)
            return usable;
        for (int tries = 0; tries < 100 && temp_.empty(); tries++) {
            const std::string candidate = names_.next("dir");
            if (mkdirat(parent_dir_.get(), candidate.c_str(), 0700) == 0)
                temp_ = candidate;
            else if (errno != EEXIST)
                break;
        }
        if (temp_.empty())
            return errno_error(errno, out);
        temp_shown_ = join(parent_, temp_);
        // One that cannot be opened is said at once, then as changed.
        top_ = unique_fd(
            opened_or_said(open_dir_below(parent_dir_.get(), temp_, nullptr, temp_shown_)));
        struct stat top_status;
        if (top_.get() < 0 || fstat(top_.get(), &top_status) != 0 || top_status.st_uid != geteuid())
            return noted(temp_shown_, "changed while pkg-seal was at it");
        staging_shown_ = join(temp_shown_, staging_name);
        return {};
    }

    // The copy's staging directory, pkg-seal's own (mode 0700) while it is
    // being filled.
    expected<void> make_staging()
    {
        if (mkdirat(top_.get(), staging_name, 0700) != 0)
            return errno_error(errno, staging_shown_);
        expected<unique_fd> opened =
            open_dir_below(top_.get(), staging_name, nullptr, staging_shown_);
        if (!opened)
            return opened.fault();
        staging_out_ = std::move(*opened);
        return {};
    }

    int copy_tree()
    {
        parent_dirs from_dirs(p_.root.get(), p_.root_status, s_.staging, p_.entries);
        copy_dirs to_dirs(staging_out_.get(), staging_shown_);
        for (std::size_t i = 0; i < p_.entries.size(); i++)
            if (interrupted() != 0 || make_entry(p_, i, from_dirs, to_dirs, staging_out_.get(),
                                                 staging_shown_, transform_, s_, key_) != 0)
                return -1;
        return 0;
    }

    int copy_image()
    {
        if (interrupted() != 0 ||
            make_file(p_.image_dir.get(), p_.image_file, nullptr, s_.flash, top_.get(), image_name,
                      join(temp_shown_, image_name), true,
                      p_.image_as_signed ? copy_transform : transform_, s_, key_) != 0)
            return -1;
        return 0;
    }

    // Directory modes last, deepest first: one may forbid writing into it.
    // One that cannot be opened is said at once, and again as not changed.
    expected<void> set_dir_modes()
    {
        for (std::size_t i = p_.entries.size(); i-- > 0;) {
            const tree_entry &e = p_.entries[i];
            if (e.kind != entry_kind::directory)
                continue;
            const std::string path = join(staging_shown_, e.rel);
            const unique_fd dir(
                opened_or_said(open_dir_below(staging_out_.get(), e.rel, nullptr, path)));
            if (dir.get() < 0 || fchmod(dir.get(), e.status.st_mode & 07777) != 0)
                return errno_error(errno, path);
        }
        return {};
    }

    // Signed inside the new directory, before the staging directory gets a
    // mode that may forbid writing: an interrupted run leaves no copy at all.
    int sign(EVP_PKEY *signing_key)
    {
        if (staging_out_.get() < 0)
            return 0;
        image_place image;
        if (s_.flash != nullptr)
            image = {top_.get(), image_name, join(s_.out, image_name)};
        if (interrupted() != 0 ||
            sign_package(staging_out_.get(), join(s_.out, staging_name), image, s_.trailer, key_,
                         signing_key, s_.binding, signed_line_) != 0)
            return -1;
        return 0;
    }

    // The staging directory's owner and mode, then the copy renamed to out.
    int finish()
    {
        if (staging_out_.get() >= 0) {
            if (const expected<void> given = copy_owner_and_mode(staging_out_.get(), nullptr,
                                                                 p_.root_status, staging_shown_);
                !given) {
                report(given.fault());
                return -1;
            }
        }
        if (interrupted() != 0)
            return -1;
        return done_or_said(put_in_place());
    }

    // The finished copy at out, with its mode.
    expected<void> put_in_place()
    {
        if (fchmod(top_.get(), out_mode_) != 0 ||
            renameat(parent_dir_.get(), temp_.c_str(), parent_dir_.get(), name_.c_str()) != 0)
            return errno_error(errno, s_.out);
        done_ = true;
        return {};
    }

    void list_made(const char *verb) const
    {
        for (const tree_entry &e : p_.entries)
            if (e.kind == entry_kind::sealed)
                to_stdout("%s %s\n", verb, join(join(s_.out, staging_name), e.rel).c_str());
        if (s_.flash != nullptr && !p_.image_as_signed)
            to_stdout("%s %s\n", verb, join(s_.out, image_name).c_str());
        // The manifest is over what was sealed: its line comes after theirs.
        if (!signed_line_.empty())
            to_stdout("%s\n", signed_line_.c_str());
    }

    const package &p_;
    const settings &s_;
    const package_key &key_;
    transform_fn transform_;
    std::string parent_;
    std::string name_;
    unique_fd parent_dir_;
    mode_t out_mode_ = 0;
    std::string temp_; // the new directory's name, once made
    std::string temp_shown_;
    unique_fd top_;
    std::string staging_shown_;
    unique_fd staging_out_;
    std::string signed_line_;
    bool done_ = false;
    own_names names_;
};

} // namespace

int copy_package(const package &p, const settings &s, const package_key &key,
                 transform_fn transform, const char *verb, EVP_PKEY *signing_key)
{
    return package_copy(p, s, key, transform).run(verb, signing_key);
}
