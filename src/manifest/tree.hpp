// A package's tree against its manifest: the walk both programs share, by
// directory descriptors and without following a link, and the comparison
// that names every difference.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "base/io.hpp"
#include "base/walk.hpp"
#include "manifest/manifest.hpp"

// One difference: the entry's full path (as the program names it) and what
// is wrong with it.
struct manifest_fault {
    std::string path;
    std::string what;
};
using fault_list = std::vector<manifest_fault>;

// A visitor of a package's tree, as walk_package_tree walks it: the
// manifest at the top is left out.
class package_visitor : public walk_visitor {
  public:
    bool skip(const walk_entry &e) override;
};

// Walks the tree below the open directory root_fd with the one walk: names
// sorted (the manifest's order), without following a link, regular files
// opened for reading and nothing else opened, within the camera's limits.
// Returns -1 when the visitor stopped it.
int walk_package_tree(int root_fd, package_visitor &visitor);

// The manifest's entry of path, found in its order; null when none is listed.
const manifest_entry *find_entry(const manifest &m, std::string_view path);

// "a directory", "a FIFO", ...: the type of a file's mode, or of an entry,
// for messages.
const char *type_name(mode_t mode);
const char *type_name(manifest_type type);

// How an entry met differs from the listed entry e, for a fault; empty when
// it does not. First its type ("a symbolic link, " + listed + " a file"),
// then, of the same type, its mode or, of a link, its target (read already:
// target) ("mode 0700, " + listed + " 0755"). listed names the listing.
std::string type_difference(mode_t mode, const manifest_entry &e, const char *listed);
std::string attribute_difference(mode_t mode, const std::string &target, const manifest_entry &e,
                                 const char *listed);

// What is wrong with a path longer than the camera takes.
std::string path_limit_fault();

// What keeps the walk from an entry, for a fault.
std::string walk_fault_text(const walk_problem &problem);

// The target of the symbolic link e. Returns 0, or -1 with why.
int read_link_target(const walk_entry &e, std::string &target, std::string &why);

// How one program looks at the contents of a file or the flash image:
// pkg-unpack by the state it finds the file in, pkg-seal as sealed.
class content_check {
  public:
    virtual ~content_check() = default;
    virtual void file(const manifest_entry &e, int fd, const struct stat &status,
                      const std::string &name, fault_list &faults) = 0;
    virtual void image(const manifest_image &image, int fd, const struct stat &status,
                       const std::string &name, fault_list &faults) = 0;
};

// Compares the tree below root_fd, named root_name in faults, with the
// manifest: none missing, none extra, none changed (type, mode, link target,
// and through check the contents).
void check_package_tree(int root_fd, const std::string &root_name, const manifest &m,
                        content_check &check, fault_list &faults);

// Compares the flash image name in dirfd, shown as shown, with the
// manifest's: present exactly when listed, a regular file, and through check
// its contents.
void check_package_image(int dirfd, const char *name, const std::string &shown, const manifest &m,
                         content_check &check, fault_list &faults);

// Opens the regular file name below dirfd that was seen as seen, for reading,
// as the walk does. Returns the descriptor, or -1 with errno set (ESTALE: not
// the file that was seen).
int open_seen_regular(int dirfd, const char *name, const struct stat &seen);

// The hashing buffer: the largest file costs no more than this. A larger one
// hashes no faster.
constexpr std::size_t hash_buffer_cap = std::size_t{256} * 1024;

// SHA-256 over the whole open file from its start, through a bounded buffer
// sized by status (the caller's, taken of fd), up to the first short read:
// a file that grew since is hashed to its end all the same. Returns 0 with
// the length hashed, or -1 with errno set.
int sha256_of_file(int fd, const struct stat &status, sha256_digest &digest, std::uint64_t &length,
                   pread_call call = ::pread);

// A path for a message: control bytes and "%" as %XX, so a fault stays one line.
std::string display_path(const std::string &path);

// The package's own scripts, which the hand-off runs, at the top of setup/.
constexpr const char *const package_scripts[] = {"check", "patch"};

// Why the script name at the top of the tree m lists cannot run, as a
// fault's text ("cannot run (mode 0644): the package cannot install"), or
// empty. A script runs when it is a regular file, or a symbolic link inside
// setup/ to one, executable by its owner.
std::string script_fault(const manifest &m, const std::string &name);

// The most links a path may pass through, as Linux counts them.
constexpr int link_hops_cap = 40;

// What in the mode of the entry status describes lets anyone but its owner
// write it, as a camera with trusted keys names it ("mode 0775 and group 0:
// its group can write it"), or empty. A symbolic link's mode is never used.
std::string who_else_can_write(const struct stat &status);

// Adds a fault, named name, for each way the binding found is not for a
// camera built for camera: its model (empty: any) and the oldest security
// version it takes (none without has_security_version). The package key is
// the caller's to compare.
void check_binding_against(const manifest_binding &found, const manifest_binding &camera,
                           const std::string &name, fault_list &faults);
