#include "package/ownership.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/fd.hpp"
#include "base/walk.hpp"
#include "manifest/tree.hpp"
#include "package/package.hpp"

namespace {

constexpr const char ramdisk_dir[] = "/mnt/ramdisk";

void look(const struct stat &status, bool sticky_ok, const std::string &name, fault_list &faults)
{
    const std::string what = who_else_can_change(status, sticky_ok);
    if (!what.empty())
        faults.push_back({name, what});
}

// Every entry below setup/, the manifest included, on the one walk. What the
// walk cannot reach is left to the verification, which walks the same tree.
class owner_visitor : public walk_visitor {
  public:
    explicit owner_visitor(fault_list &faults) : faults_(faults) {}

    walk_step visit(const walk_entry &e) override
    {
        look(e.status, false, std::string(staging_dir) + "/" + display_path(std::string(e.rel)),
             faults_);
        return walk_step::go_on;
    }

    walk_step trouble(const walk_problem &) override { return walk_step::go_on; }

  private:
    fault_list &faults_;
};

// The entry at path, looked at without following a link; a missing one is
// passed over.
void look_at_path(const char *path, bool sticky_ok, fault_list &faults)
{
    struct stat status;
    if (lstat(path, &status) == 0) {
        look(status, sticky_ok, path, faults);
        return;
    }
    const int err = errno;
    if (err != ENOENT)
        faults.push_back({path, std::string("cannot be looked at: ") + std::strerror(err)});
}

} // namespace

std::string who_else_can_change(const struct stat &status, bool sticky_ok)
{
    if (status.st_uid != 0)
        return "owned by uid " + std::to_string(status.st_uid) + ", not root";
    // A symbolic link's own mode is never used.
    if (S_ISLNK(status.st_mode))
        return std::string();
    const bool sticky = sticky_ok && S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0;
    if (sticky)
        return std::string();
    if ((status.st_mode & S_IWOTH) != 0)
        return "mode " + mode_octal(status.st_mode) + ": others can write it";
    if ((status.st_mode & S_IWGRP) != 0 && status.st_gid != 0)
        return "mode " + mode_octal(status.st_mode) + " and group " +
               std::to_string(status.st_gid) + ": a group other than root's can write it";
    return std::string();
}

int refuse_unless_root_only()
{
    fault_list faults;
    look_at_path(ramdisk_dir, true, faults);
    const unique_fd setup(
        open(staging_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    struct stat status;
    if (setup.valid() && fstat(setup.get(), &status) == 0) {
        look(status, false, staging_dir, faults);
        owner_visitor visitor(faults);
        walk_options options;
        walk_tree(setup.get(), ".", options, visitor);
    } else {
        // Not a directory that can be opened: the verification says why.
        look_at_path(staging_dir, false, faults);
    }
    look_at_path(flash_image_path, false, faults);
    if (faults.empty())
        return 0;
    for (const manifest_fault &f : faults)
        std::printf("Package fault: %s: %s\n", f.path.c_str(), f.what.c_str());
    std::printf("Package refused: %zu %s that anyone but root could change while it runs; nothing "
                "was changed\n",
                faults.size(), faults.size() == 1 ? "entry" : "entries");
    return -1;
}
