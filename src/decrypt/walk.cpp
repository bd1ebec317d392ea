// The staging tree walk of the decryption, on the one walk of both programs
// (base/walk.hpp), with the camera's own messages.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>

#include "base/handles.hpp"
#include "base/output.hpp"
#include "base/walk.hpp"
#include "decrypt/file_io.hpp"
#include "decrypt/package.hpp"
#include "decrypt/verification.hpp"
#include "decrypt/walk.hpp"
#include "format/camera.hpp"

namespace {

// Whether path itself is a symbolic link. The staging directory is opened
// without following one, as an archive can carry a link in its place that
// leads the decryption out of the RAM disk; "Can't open" alone would read as
// nothing staged.
bool is_link(const char *path)
{
    struct stat status;
    return lstat(path, &status) == 0 && S_ISLNK(status.st_mode);
}

class decrypting_visitor : public walk_visitor {
  public:
    decrypting_visitor(walked_inodes &walked, const walk_visit &on_file, accepted_package *accepted)
        : walked_(walked), visit_(on_file), accepted_(accepted)
    {
    }

    // The exclusion goes by the exact spelled path, as the device names it.
    // Once a package was verified, the excluded entries are walked too, to
    // be looked at again, and only that.
    bool skip(const walk_entry &e) override
    {
        if (e.kind == walk_kind::symlink)
            name_if_dangling(e);
        return excluded(e) && !recheck_active(accepted_);
    }

    walk_step visit(const walk_entry &e) override
    {
        // Built with trusted keys, an entry that is not as the verification
        // accepted it is left as it is.
        const walk_step looked = recheck_entry(accepted_, e);
        const bool plain = left_plaintext(e);
        // A link may point anywhere on the camera; what it points to inside
        // the tree is reached through its own entry.
        if (e.kind == walk_kind::special)
            to_stdout("Not a regular file: %s\n", e.path.c_str());
        else if (e.kind == walk_kind::regular && looked == walk_step::go_on && !plain)
            hand_on(e);
        return e.kind == walk_kind::directory ? looked : walk_step::go_on;
    }

    walk_step trouble(const walk_problem &p) override
    {
        const char *path = p.path.c_str();
        switch (p.fault) {
        case walk_fault::cannot_open:
            to_stderr("Can't open %s\n", path);
            // O_NOFOLLOW with O_DIRECTORY fails on a link with either.
            if (p.rel.empty() && (p.err == ELOOP || p.err == ENOTDIR) && is_link(path))
                to_stderr("A symbolic link, not followed: %s\n", path);
            break;
        case walk_fault::changed:
            to_stdout("Changed while being opened, left alone: %s\n", path);
            break;
        case walk_fault::cannot_look:
            to_stdout("Unable to stat file: %s\n", path);
            break;
        case walk_fault::too_long:
            to_stdout("Path too long, skipped: %s\n", path);
            break;
        case walk_fault::too_deep:
            to_stdout("Too deep, skipped: %s\n", path);
            break;
        case walk_fault::cannot_read:
            // The end of a directory and a failure to read it end the level alike.
            break;
        }
        recheck_trouble(accepted_, p);
        return walk_step::go_on;
    }

  private:
    // A link is never followed, but one that leads nowhere is named, as the
    // first design named it when its stat failed: excluded names too, since
    // that stat came first.
    static void name_if_dangling(const walk_entry &e)
    {
        struct stat target;
        if (fstatat(e.dir, e.name, &target, 0) != 0)
            to_stdout("Unable to stat file: %s\n", e.path.c_str());
    }

    static bool excluded(const walk_entry &e)
    {
        return e.path == excluded_install || e.path == excluded_release_list;
    }

    // Whether e is an excluded entry or below one, which the walk meets only
    // to look at again. Depth-first, all below an excluded directory comes
    // before the next entry at its depth.
    bool left_plaintext(const walk_entry &e)
    {
        if (plain_depth_ >= 0 && e.depth <= plain_depth_)
            plain_depth_ = -1;
        if (plain_depth_ < 0 && excluded(e) && e.kind == walk_kind::directory)
            plain_depth_ = e.depth;
        return plain_depth_ >= 0 || excluded(e);
    }

    // Opens the regular file that the listing saw and hands it to visit,
    // once per inode: a second decryption of the same inode would destroy it.
    void hand_on(const walk_entry &e)
    {
        if (walked_.handed_on(e.status))
            return;
        struct stat status;
        const unique_fd file(open_seen_file(e.dir, e.name, e.status, e.path.c_str(), &status));
        if (file.get() < 0)
            return;
        try {
            walked_.remember(status);
        } catch (const std::bad_alloc &) {
            // Out of memory: the file is still decrypted, only not remembered.
        }
        // Each file's failure is its own, said as it ends: the walk goes on.
        static_cast<void>(visit_(file.get(), status, e.path.c_str()));
    }

    walked_inodes &walked_;
    const walk_visit &visit_;
    accepted_package *accepted_;
    int plain_depth_ = -1; // of the excluded directory being walked, if any
};

// Counts the regular files below the top, excluded ones and second names
// included: a bound, never short of the files the walk decrypts.
class counting_visitor : public walk_visitor {
  public:
    walk_step visit(const walk_entry &e) override
    {
        if (e.kind == walk_kind::regular)
            count_++;
        return walk_step::go_on;
    }
    walk_step trouble(const walk_problem &) override { return walk_step::go_on; }
    long long count() const { return count_; }

  private:
    long long count_ = 0;
};

} // namespace

void walked_inodes::remember(const struct stat &status)
{
    ids_.insert({status.st_dev, status.st_ino});
}

bool walked_inodes::handed_on(const struct stat &status) const
{
    return ids_.count({status.st_dev, status.st_ino}) != 0;
}

long long count_staged_files(const char *dir)
{
    counting_visitor visitor;
    // What could not be listed is not decrypted either.
    static_cast<void>(walk_tree(AT_FDCWD, dir, walk_options(package_path_limit), visitor));
    return visitor.count();
}

long long package_mark_room()
{
    return count_staged_files(staging_dir) + 1;
}

int walk_staging(walked_inodes &walked, const char *dir, const walk_visit &visit,
                 accepted_package *accepted, int max_depth)
{
    walked.clear();
    // The device holds a full path in 1024 bytes: the directory's own name
    // takes its part of them.
    const std::size_t dir_length = std::strlen(dir);
    if (dir_length > camera_path_limit) {
        to_stderr("Can't open %s\n", dir);
        return -1;
    }
    walk_options options(dir_length >= camera_path_limit ? 0 : camera_path_limit - dir_length - 1);
    options.depth_limit = max_depth;
    decrypting_visitor visitor(walked, visit, accepted);
    return walk_tree(AT_FDCWD, dir, options, visitor) == 0 ? 0 : -1;
}

bool walked_already(const walked_inodes &walked, const struct stat &status)
{
    // Only a file of several names can be one the walk met: a lone inode
    // number may have been freed and given anew since.
    return status.st_nlink > 1 && walked.handed_on(status);
}

int decrypt_tree(const decryption &run, walked_inodes &walked, const char *dir)
{
    const walk_visit visit = [&run](int fd, const struct stat &status, const char *path) {
        return decrypt_open_file(run, fd, status, path);
    };
    return walk_staging(walked, dir, visit, run.accepted);
}
