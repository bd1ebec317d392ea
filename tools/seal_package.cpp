// The package as pkg-seal opens it: the staging directory and the flash
// image through descriptors, what an interrupted run left, and the files the
// camera decrypts.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/output.hpp"
#include "manifest/tree.hpp"
#include "seal_journal.hpp"
#include "seal_output.hpp"
#include "seal_package.hpp"

expected<void> copy_owner_and_mode(int at, const char *name, const struct stat &from,
                                   const std::string &shown, bool mode_too)
{
    // Skipped when the owner and group are already the process's own, since a new file normally
    // has them.
    if (from.st_uid != geteuid() || from.st_gid != getegid()) {
        const int given = name == nullptr
                              ? fchown(at, from.st_uid, from.st_gid)
                              : fchownat(at, name, from.st_uid, from.st_gid, AT_SYMLINK_NOFOLLOW);
        // The sealer may not give a file away: then it keeps it.
        static_cast<void>(given);
    }
    // The mode comes after the owner because a change of owner can clear the set-user-ID and
    // set-group-ID bits, which 07777 carries over along with the sticky bit.
    if (!mode_too)
        return {};
    // Made by pkg-seal in its own directory: not a link.
    const mode_t mode = from.st_mode & 07777;
    if ((name == nullptr ? fchmod(at, mode) : fchmodat(at, name, mode, 0)) != 0)
        return errno_error(errno, shown);
    return {};
}

std::string shown_dir(const std::string &where)
{
    // An empty path cannot be opened or resolved, so an image named without a directory gets ".".
    return where.empty() ? "." : without_trailing_slashes(where);
}

expected<void> open_package(const settings &s, package &p)
{
    if (!s.staging.empty()) {
        // O_NOFOLLOW refuses a staging path whose last component is a symbolic link. The status is
        // read from the open descriptor, so later comparisons are with the directory really held.
        p.root =
            unique_fd(open(s.staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (p.root.get() < 0 || fstat(p.root.get(), &p.root_status) != 0)
            return errno_error(errno, s.staging);
    }
    if (s.flash != nullptr) {
        const std::string flash = s.flash;
        const std::size_t slash = flash.rfind('/');
        // "a/b/flash.bin" splits into "a/b/" and "flash.bin"; a bare "flash.bin" into "" and
        // itself. "a/b/" leaves no name and is refused below.
        p.image_where = slash == std::string::npos ? "" : flash.substr(0, slash + 1);
        p.image_file = flash.substr(slash == std::string::npos ? 0 : slash + 1);
        if (p.image_file.empty())
            return noted(flash, "not a file name");
        p.image_dir =
            unique_fd(open(shown_dir(p.image_where).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (p.image_dir.get() < 0)
            return errno_error(errno, flash);
    }
    return {};
}

expected<std::string> image_path(const package &p, const std::string &shown)
{
    // Given a null buffer, realpath allocates the result, which is copied into a string and then
    // freed here.
    char *real = realpath(shown_dir(p.image_where).c_str(), nullptr);
    if (real == nullptr)
        return errno_error(errno, shown);
    std::string dir = real;
    std::free(real);
    return dir;
}

namespace {

// name in single quotes for a POSIX shell, a quote in it as '\''.
std::string shell_quoted(const std::string &name)
{
    std::string quoted = "'";
    // A quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
    // added and the string reopened: it's becomes 'it'\''s'.
    for (const char c : name)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

} // namespace

expected<void> find_leftovers(package &p)
{
    if (p.image_dir.get() >= 0) {
        struct stat status;
        // Compared by inode, so two spellings of one directory still match. The tree's listing has
        // already put the staging directory's own leftovers in p.leftovers, and listing it again
        // here would report them twice.
        const bool is_root = p.root.get() >= 0 && fstat(p.image_dir.get(), &status) == 0 &&
                             same_inode(status, p.root_status);
        expected<std::vector<std::string>> names = std::vector<std::string>();
        if (!is_root)
            names = list_names(p.image_dir.get(), shown_dir(p.image_where));
        if (!names)
            return names.fault();
        for (const std::string &name : *names)
            if (is_own_name(name))
                p.leftovers.push_back(p.image_where + name);
    }
    // Goes over the whole list, including what the caller put there from the tree, and compares
    // only the last component of each path.
    for (const std::string &path : p.leftovers) {
        const std::size_t slash = path.rfind('/');
        if (path.substr(slash == std::string::npos ? 0 : slash + 1) == journal_name)
            p.journal_left = true;
    }
    return {};
}

// The order of the tests matters: the journal is recognised first, then its presence overrides the
// advice for every other name, because the files it refers to must not be removed. Only without a
// journal does the prefix decide. The results are string literals, so callers may keep the
// pointer.
const char *leftover_cause(const std::string &path, bool journal_left)
{
    const std::size_t slash = path.rfind('/');
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    if (name == journal_name)
        return "the journal of a pkg-seal run killed while it replaced files: pkg-seal in place "
               "on this package undoes or finishes that run";
    if (journal_left)
        return "kept by a pkg-seal run killed while it replaced files (see its journal)";
    // 14 is the length of the prefix; a shorter name compares unequal.
    if (name.compare(0, 14, ".pkg-seal-new-") == 0)
        return "partial ciphertext left by an interrupted pkg-seal run, no file of the "
               "package: remove it";
    if (name.compare(0, sizeof manifest_temp_prefix - 1, manifest_temp_prefix) == 0)
        return "a manifest being written by an interrupted pkg-seal --sign or --sign-in, no "
               "file of the package: remove it";
    if (name.compare(0, 14, ".pkg-seal-old-") == 0)
        return "a second name of a file, left by an interrupted pkg-seal run: remove it";
    return "left by an interrupted pkg-seal run, no file of the package: remove it";
}

int refuse_leftovers(const package &p)
{
    if (p.leftovers.empty())
        return 0;
    for (const std::string &path : p.leftovers)
        note(path, leftover_cause(path, p.journal_left));
    to_stderr("pkg-seal: refused: the package holds what an interrupted pkg-seal "
              "run left (above); nothing was changed\n");
    // Without a journal, every one of them says "remove it": one command for
    // all, to paste as it is. With one, a run in place must see them.
    if (!p.journal_left) {
        // The "--" ends the options, so a path that starts with '-' is still taken as a path.
        std::string command = "rm -rf --";
        for (const std::string &path : p.leftovers)
            command += " " + shell_quoted(path);
        to_stderr("pkg-seal: to remove %s: %s\n", p.leftovers.size() == 1 ? "it" : "them all",
                  command.c_str());
    }
    return -1;
}

int refuse_over_limit(const package &p)
{
    if (p.over_limit.empty())
        return 0;
    for (const std::string &path : p.over_limit)
        note(path, path_limit_fault().c_str());
    to_stderr("pkg-seal: refused: the package holds a path longer than the camera "
              "takes (above); nothing was changed\n");
    return -1;
}

std::string join(const std::string &dir, const std::string &rel)
{
    return dir + "/" + rel;
}

std::vector<target> targets_of(const settings &s, const package &p)
{
    std::vector<target> targets;
    // Maps an entry's index to its target's index, -1 for entries that are not sealed. With a
    // directory, a sealed file and a hard link to that file, it becomes -1, 0, 1, and the second
    // target gets first_link 0. This relies on first_link naming an earlier entry: a later one
    // would still read -1.
    std::vector<long> target_of(p.entries.size(), -1);
    for (std::size_t i = 0; i < p.entries.size(); i++) {
        if (p.entries[i].kind != entry_kind::sealed)
            continue;
        target_of[i] = static_cast<long>(targets.size());
        const long first = p.entries[i].first_link;
        targets.push_back({join(s.staging, p.entries[i].rel), false, static_cast<long>(i),
                           first < 0 ? -1 : target_of[static_cast<std::size_t>(first)]});
    }
    // The image goes last and has no tree entry, so both of its indexes are -1.
    if (s.flash != nullptr && !p.image_as_signed)
        targets.push_back({s.flash, true, -1, -1});
    return targets;
}

int open_target(target_dirs &dirs, const target &t, struct stat &status)
{
    const int dir = dirs.of(t);
    if (dir < 0)
        return -1;
    return opened_or_said(open_file_in(dir, dirs.name(t), dirs.listed(t), t.path, status));
}

int diagnose_target(target_dirs &dirs, const target &t, const settings &s, const package_key &key,
                    verdict &found, std::string &cause)
{
    // Reset before the open, so a failure does not leave the previous target's verdict or cause
    // with the caller.
    found = verdict::clean;
    cause.clear();
    struct stat status;
    const unique_fd fd(open_target(dirs, t, status));
    if (fd.get() < 0)
        return -1;
    return diagnose(fd.get(), t.path, status.st_size, t.image, s.trailer, key, found, cause);
}

// For "new" in process 4321 the first name is own_prefix followed by "new-4321-0". The count
// advances on every call, so a retry gets a different name. Another own_names object in the same
// process starts at 0 again and relies on the callers' EEXIST retries.
std::string own_names::next(const char *what)
{
    return std::string(own_prefix) + what + "-" + std::to_string(getpid()) + "-" +
           std::to_string(count_++);
}

expected<std::string> own_names::link(int from_dir, const std::string &existing, int dir,
                                      const char *what, const std::string &shown)
{
    // linkat never replaces an existing name, so a clash gives EEXIST and the next name is tried.
    // Any other error ends the loop at once, and after 100 clashes EEXIST itself is returned.
    for (int tries = 0; tries < 100; tries++) {
        std::string name = next(what);
        if (linkat(from_dir, existing.c_str(), dir, name.c_str(), 0) == 0)
            return name;
        const int err = errno;
        if (err != EEXIST)
            return errno_error(err, shown);
    }
    return errno_error(EEXIST, shown);
}

expected<own_file> own_names::create(int dir, const char *what, const std::string &shown_dir_of)
{
    for (int tries = 0; tries < 100; tries++) {
        std::string name = next(what);
        // O_EXCL makes the open fail on any existing name, even a dangling link, so an earlier
        // file is never written to. Mode 0600 keeps the contents from other users until the caller
        // sets the final mode.
        unique_fd fd(
            openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.valid())
            return own_file{std::move(fd), std::move(name)};
        // Saved before the strings for the error are built, which could change errno.
        const int err = errno;
        if (err != EEXIST)
            return errno_error(err, shown_dir_of + name);
    }
    return errno_error(EEXIST, shown_dir_of);
}

// Keeps the slash so that a name can be appended directly: "a/b/c" gives "a/b/", and "c" gives "".
std::string dir_part(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

image_place image_of(const settings &s, const package &p)
{
    image_place image;
    // The descriptor is only lent: p still owns it and must outlive the use of the result. Without
    // a flash image the place stays as default-constructed.
    if (s.flash != nullptr)
        image = {p.image_dir.get(), p.image_file, s.flash};
    return image;
}
