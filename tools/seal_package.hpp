// pkg-seal as a library: its options, the package as opened, and the steps
// of each run (sealing in place, sealing or opening into a copy, checking).
// main.cpp is the program; the tests link the same library.
#pragma once

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "base/fd.hpp"
#include "seal_cipher.hpp"
#include "seal_key.hpp"
#include "seal_sign.hpp"
#include "seal_tree.hpp"

std::string join(const std::string &dir, const std::string &rel);

// Exit statuses.
constexpr int status_failed = 1;
constexpr int status_usage = 2;
constexpr int status_looks_sealed = 3;

// The names of a package laid out as on the camera's RAM disk.
constexpr const char staging_name[] = "setup";
constexpr const char image_name[] = "flash.bin";

enum class run_mode { seal, verify, open, sign_in };

struct settings {
    const char *key_file = PKG_SEAL_DEFAULT_KEY;
    const char *flash = nullptr;
    std::string out; // --out or --open; empty when neither
    bool trailer = true;
    bool force = false;
    run_mode mode = run_mode::seal;
    std::string staging;
    const char *sign_key = nullptr; // --sign: private key, PEM file or URI
    const char *pubkey = nullptr;   // --pubkey: public keys to check against
    manifest_binding binding;       // --compatible, --security-version (the key's at signing)

    // Signing elsewhere (seal_detached.hpp).
    const char *sign_out = nullptr;  // --sign-out: where the bytes to sign go
    const char *sign_in = nullptr;   // --sign-in: those bytes, back
    const char *signature = nullptr; // --signature: their signature
};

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
    int of(const target &t)
    {
        return t.image ? p_.image_dir.get() : tree_.of(static_cast<std::size_t>(t.entry));
    }
    // The same, as a descriptor of its own.
    int open_own(const target &t, const settings &s)
    {
        if (t.image)
            return openat(p_.image_dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const tree_entry &e = p_.entries[static_cast<std::size_t>(t.entry)];
        const struct stat &expect =
            e.parent < 0 ? p_.root_status : p_.entries[static_cast<std::size_t>(e.parent)].status;
        return open_dir_below(p_.root.get(), e.dir, &expect,
                              e.dir.empty() ? s.staging : join(s.staging, e.dir));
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

// What a copy does with the files the camera decrypts.
using transform_fn = int (*)(int in, const std::string &in_name, const struct stat &status,
                             bool image, const settings &s, int out, const std::string &out_name,
                             const package_key &key);

// seal_options.cpp
std::string without_trailing_slashes(std::string path);
int parse(int argc, char *argv[], settings &s);

// seal_package.cpp
// Gives a file made by pkg-seal the owner and permission bits of the one it
// stands for. The sealer may not give a file away; then it keeps it.
int copy_owner_and_mode(int fd, const std::string &name, const struct stat &from);
std::string shown_dir(const std::string &where);
int open_package(const settings &s, package &p);
// The absolute path of the flash image's directory, as the journal names
// it. Returns -1 after a report.
int image_path(const package &p, const std::string &shown, std::string &dir);
// Every name of pkg-seal's own in the tree, and beside the flash image.
int find_leftovers(package &p);
// Why a leftover name is there, and what to do about it.
const char *leftover_cause(const std::string &path, bool journal_left);
// Seal, --out and --open refuse a package with leftovers.
int refuse_leftovers(const package &p);
// Seal, --out and --open refuse a package that the camera would leave
// partly sealed.
int refuse_over_limit(const package &p);
// The files the camera decrypts: the sealed entries of the tree, then the
// flash image.
std::vector<target> targets_of(const settings &s, const package &p);
// Opens a target for reading, checked to be the file listed. Returns the
// descriptor, or -1 after a report.
int open_target(target_dirs &dirs, const target &t, struct stat &status);
// How the camera would fare with one target: diagnose on the opened file.
// Returns -1 after a reported failure to open or read it.
int diagnose_target(target_dirs &dirs, const target &t, const settings &s, const package_key &key,
                    verdict &found, std::string &cause);
// A name that nothing uses yet, for a file of pkg-seal's own.
std::string own_name(const char *what);
// Makes a hard link of existing in from_dir in dir, under a new name of its
// own, which it puts in made.
int link_own(int from_dir, const std::string &existing, int dir, const char *what,
             const std::string &shown, std::string &made);
// Creates a new file of pkg-seal's own in dir, for writing; its name in made.
int create_own(int dir, const char *what, const std::string &shown_dir_of, std::string &made);
std::string dir_part(const std::string &path);
// The flash image of the package as the signing code takes it.
image_place image_of(const settings &s, const package &p);

// seal_check.cpp
// Whether every file to be sealed decrypts cleanly already: then the package
// has most likely been sealed before, and a second layer would leave the
// camera with ciphertext. Returns -1 after a reported failure.
int looks_sealed(const settings &s, const package &p, const std::vector<target> &targets,
                 const package_key &key, bool *sealed);
// A package that holds the manifest of an earlier signing, sealed under
// key, is a sealed package: the files sealed as it lists them become
// entry_kind::as_signed (the flash image: image_as_signed), and are left as
// they are; new files and listed ones back in plaintext are sealed. A listed
// file that matches the manifest neither as sealed nor as plaintext may be
// a changed plaintext or damaged ciphertext: refused, unless --force, which
// seals it. So is a manifest that does not decrypt under key, unless it is
// plaintext (an opened package's). as_signed tells whether the manifest was
// taken. Returns 0 to go on, or the run's status after a report.
int sort_out_signed(const settings &s, package &p, const package_key &key, bool &as_signed);
// Every file the camera would fail on, as --verify finds them: printed on
// standard output (--verify) or as notes (--open). Returns how many failed.
std::size_t check_all(const std::vector<target> &targets, const settings &s, const package &p,
                      const package_key &key, bool as_notes, std::size_t *count,
                      std::size_t *unknown_key);
// --verify: every file the camera would decrypt, checked as it would be, and
// whatever an interrupted run left.
int verify(const std::vector<target> &targets, const settings &s, const package &p,
           const package_key &key);
// --open: names every file that would fail, then makes nothing; else the
// copy.
int open_package_copy(const std::vector<target> &targets, const settings &s, const package &p,
                      const package_key &key);
// The package's scripts that cannot run (script_fault), as the tree is
// listed, into faults; missing ones only when missing_too. Returns -1 after
// a report when a link cannot be read.
int script_faults(const settings &s, const package &p, bool missing_too, fault_list &faults);
// What --sign would refuse after sealing, refused before it: a mode that
// lets anyone but the owner write, special files, more entries than a
// manifest holds, and scripts that cannot run.
int refuse_unsignable(const settings &s, const package &p);

// seal_in_place.cpp
// In place. Every file is sealed into a new file beside it first, and every
// original keeps a second name (a hard link) until all of them have been
// replaced, so that a failure or a signal at any point puts the package back
// as it was: a half-sealed package would be sealed twice by the next
// attempt. The journal names both for a run killed outright.
int seal_in_place(const std::vector<target> &targets, const settings &s, const package &p,
                  const package_key &key, const std::string &fingerprint);

// seal_copy.cpp
int seal_transform(int in, const std::string &in_name, const struct stat &status, bool image,
                   const settings &s, int out, const std::string &out_name, const package_key &key);
int open_transform(int in, const std::string &in_name, const struct stat &status, bool image,
                   const settings &s, int out, const std::string &out_name, const package_key &key);
int copy_transform(int in, const std::string &in_name, const struct stat &status, bool,
                   const settings &, int out, const std::string &out_name, const package_key &);
// --out and --open: the package copied into a new directory beside out, which
// becomes out only once it is complete.
int copy_package(const package &p, const settings &s, const package_key &key,
                 transform_fn transform, const char *verb, EVP_PKEY *signing_key);

// seal_run.cpp: the whole program, as main runs it.
int pkg_seal_main(int argc, char *argv[]);
