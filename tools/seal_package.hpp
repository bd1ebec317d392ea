// The package as pkg-seal opens it: the staging directory and the flash
// image through descriptors, what an interrupted run left, and the files the
// camera decrypts.
#pragma once

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "seal_cipher.hpp"
#include "seal_key.hpp"
#include "seal_options.hpp"
#include "seal_output.hpp"
#include "seal_sign.hpp"
#include "seal_tree.hpp"

std::string join(const std::string &dir, const std::string &rel);

// The names of a package laid out as on the camera's RAM disk.
constexpr const char staging_name[] = "setup";
constexpr const char image_name[] = "flash.bin";

// The package as opened: the staging directory and the flash image's
// directory, each held by a descriptor, and the tree as listed.
struct package {
    unique_fd root;
    struct stat root_status = {};
    unique_fd image_dir;
    std::string image_where; // the image's path up to its name: "" or ending in '/'
    std::string image_file;  // its own name
    std::vector<tree_entry> entries;
    std::vector<std::string> leftovers;  // paths, as shown
    bool journal_left = false;           // a journal among them
    std::vector<std::string> over_limit; // paths longer than the camera takes, as shown
    bool manifest_left_out = false;      // an earlier signing's, not sealed (seal_sign.hpp)
    bool image_as_signed = false;        // the flash image sealed as that manifest lists it
};

// One file the camera decrypts.
struct target {
    std::string path; // as shown
    bool image;
    long entry;      // its tree entry; -1 for the image
    long first_link; // index of the target that is a hard link of the same file, or -1
};

// The directories of targets, opened through descriptors and checked to be
// the ones listed.
class target_dirs {
  public:
    target_dirs(const settings &s, const package &p)
        : p_(p), tree_(p.root.get(), p.root_status, s.staging, p.entries)
    {
    }
    // The directory that holds t, or -1 after a report.
    [[nodiscard]] int of(const target &t)
    {
        return t.image ? p_.image_dir.get() : tree_.of(static_cast<std::size_t>(t.entry));
    }
    // The same, as a descriptor of its own.
    [[nodiscard]] int open_own(const target &t, const settings &s)
    {
        if (t.image)
            return openat(p_.image_dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const tree_entry &e = p_.entries[static_cast<std::size_t>(t.entry)];
        const struct stat &expect =
            e.parent < 0 ? p_.root_status : p_.entries[static_cast<std::size_t>(e.parent)].status;
        return opened_or_said(open_dir_below(p_.root.get(), e.dir, &expect,
                                             e.dir.empty() ? s.staging : join(s.staging, e.dir)));
    }
    const std::string &name(const target &t) const
    {
        return t.image ? p_.image_file : p_.entries[static_cast<std::size_t>(t.entry)].name;
    }
    // What was listed for t; nothing for the image, which is looked at
    // when it is opened.
    const struct stat *listed(const target &t) const
    {
        return t.image ? nullptr : &p_.entries[static_cast<std::size_t>(t.entry)].status;
    }

  private:
    const package &p_;
    parent_dirs tree_;
};

// Gives what pkg-seal made the owner, then the permission bits, of what it
// stands for: at itself when name is null, else name in the directory at,
// never followed. Without mode_too, the owner alone: a directory takes its
// mode once it is filled, a link has none. The sealer may not give a file
// away; then it keeps it.
[[nodiscard]] expected<void> copy_owner_and_mode(int at, const char *name, const struct stat &from,
                                                 const std::string &shown, bool mode_too = true);
std::string shown_dir(const std::string &where);
// Opens the staging directory and the flash image's directory of s.
[[nodiscard]] expected<void> open_package(const settings &s, package &p);
// The absolute path of the flash image's directory, as the journal names
// it; shown names the image.
[[nodiscard]] expected<std::string> image_path(const package &p, const std::string &shown);
// Every name of pkg-seal's own in the tree, and beside the flash image.
[[nodiscard]] expected<void> find_leftovers(package &p);
// Why a leftover name is there, and what to do about it.
const char *leftover_cause(const std::string &path, bool journal_left);
// Seal, --out and --open refuse a package with leftovers.
[[nodiscard]] int refuse_leftovers(const package &p);
// Seal, --out and --open refuse a package that the camera would leave
// partly sealed.
[[nodiscard]] int refuse_over_limit(const package &p);
// The files the camera decrypts: the sealed entries of the tree, then the
// flash image.
std::vector<target> targets_of(const settings &s, const package &p);
// Opens a target for reading, checked to be the file listed. Returns the
// descriptor, or -1 after a report.
[[nodiscard]] int open_target(target_dirs &dirs, const target &t, struct stat &status);
// How the camera would fare with one target: diagnose on the opened file.
// Returns -1 after a reported failure to open or read it.
[[nodiscard]] int diagnose_target(target_dirs &dirs, const target &t, const settings &s,
                                  const package_key &key, verdict &found, std::string &cause);
// A new file of pkg-seal's own, open for writing, and its name.
struct own_file {
    unique_fd fd;
    std::string name;
};

// The names a run gives files of its own: the prefix, what they are, the
// process ID and a count, so that nothing uses one yet.
class own_names {
  public:
    std::string next(const char *what);
    // Makes a hard link of existing in from_dir in dir, under a new name of
    // its own, which it returns.
    [[nodiscard]] expected<std::string> link(int from_dir, const std::string &existing, int dir,
                                             const char *what, const std::string &shown);
    // Creates a new file of pkg-seal's own in dir; shown_dir_of is dir as
    // shown, ending in '/' (or empty).
    [[nodiscard]] expected<own_file> create(int dir, const char *what,
                                            const std::string &shown_dir_of);

  private:
    unsigned long count_ = 0;
};
std::string dir_part(const std::string &path);
// The flash image of the package as the signing code takes it.
image_place image_of(const settings &s, const package &p);
