// Sealing in place, all or nothing, with the journal for a run killed
// outright.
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

#include "seal_journal.hpp"
#include "seal_signal.hpp"
#include "seal_package.hpp"

int seal_in_place(const std::vector<target> &targets, const settings &s, const package &p,
                  const package_key &key, const std::string &fingerprint)
{
    struct step {
        std::string temp;   // the ciphertext, to be renamed over the file
        std::string backup; // the original, under a second name
        struct stat original = {};
        bool replaced = false;
    };
    std::vector<step> steps(targets.size());
    target_dirs dirs(s, p);
    const int base = p.root.get() >= 0 ? p.root.get() : p.image_dir.get();
    const std::string journal_shown =
        p.root.get() >= 0 ? join(s.staging, journal_name) : p.image_where + journal_name;
    auto discard = [&]() {
        for (std::size_t i = 0; i < targets.size(); i++) {
            const step &st = steps[i];
            if (st.replaced || (st.temp.empty() && st.backup.empty()))
                continue;
            const unique_fd dir(dirs.open_own(targets[i], s));
            if (dir.get() < 0)
                continue;
            if (!st.temp.empty())
                unlinkat(dir.get(), st.temp.c_str(), 0);
            if (!st.backup.empty())
                unlinkat(dir.get(), st.backup.c_str(), 0);
        }
        return status_failed;
    };

    for (std::size_t i = 0; i < targets.size(); i++) {
        const target &t = targets[i];
        if (interrupted() != 0)
            return discard();
        const int dir = dirs.of(t);
        if (dir < 0)
            return discard();
        if (t.first_link >= 0) {
            const std::size_t first = static_cast<std::size_t>(t.first_link);
            const unique_fd from(dirs.open_own(targets[first], s));
            if (from.get() < 0 || link_own(from.get(), steps[first].temp, dirs.of(t), "new", t.path,
                                           steps[i].temp) != 0)
                return discard();
            steps[i].original = steps[first].original;
            continue;
        }
        const unique_fd in(
            open_file_in(dir, dirs.name(t), dirs.listed(t), t.path, steps[i].original));
        if (in.get() < 0)
            return discard();
        const std::string where = dir_part(t.path);
        const unique_fd out(create_own(dir, "new", where, steps[i].temp));
        if (out.get() < 0)
            return discard();
        const std::string temp_shown = where + steps[i].temp;
        if (seal_transform(in.get(), t.path, steps[i].original, t.image, s, out.get(), temp_shown,
                           key) != 0 ||
            copy_owner_and_mode(out.get(), temp_shown, steps[i].original) != 0)
            return discard();
    }
    for (std::size_t i = 0; i < targets.size(); i++) {
        const target &t = targets[i];
        const int dir = dirs.of(t);
        if (interrupted() != 0 || dir < 0 ||
            link_own(dir, dirs.name(t), dir, "old", t.path, steps[i].backup) != 0)
            return discard();
        // The second name must be the file that was sealed, not one put in
        // its place since.
        struct stat kept;
        if (fstatat(dir, steps[i].backup.c_str(), &kept, AT_SYMLINK_NOFOLLOW) != 0 ||
            !same_file(kept, steps[i].original)) {
            note(t.path, "changed while pkg-seal was at it: another file");
            return discard();
        }
    }

    journal j;
    j.fingerprint = fingerprint;
    for (std::size_t i = 0; i < targets.size(); i++) {
        const target &t = targets[i];
        journal_entry e;
        e.image = t.image;
        if (t.image) {
            if (image_path(p, t.path, e.dir) != 0)
                return discard();
        } else
            e.dir = p.entries[static_cast<std::size_t>(t.entry)].dir;
        e.name = dirs.name(t);
        e.temp = steps[i].temp;
        e.backup = steps[i].backup;
        e.ino = static_cast<unsigned long long>(steps[i].original.st_ino);
        j.entries.push_back(e);
    }
    if (interrupted() != 0 || write_journal(base, journal_shown, j) != 0)
        return discard();

    for (std::size_t i = 0; i < targets.size(); i++) {
        const target &t = targets[i];
        const int dir = interrupted() != 0 ? -1 : dirs.of(t);
        if (dir >= 0 && renameat(dir, steps[i].temp.c_str(), dir, dirs.name(t).c_str()) == 0) {
            steps[i].replaced = true;
            continue;
        }
        const int err = errno;
        if (interrupted() == 0 && dir >= 0)
            report(t.path, err);
        bool all_back = true;
        for (std::size_t k = i; k-- > 0;) {
            const unique_fd back(dirs.open_own(targets[k], s));
            if (back.get() >= 0 && renameat(back.get(), steps[k].backup.c_str(), back.get(),
                                            dirs.name(targets[k]).c_str()) == 0) {
                steps[k].replaced = false;
                steps[k].temp.clear();
                steps[k].backup.clear();
                continue;
            }
            const int back_err = errno;
            report(targets[k].path, back_err);
            std::fprintf(stderr, "pkg-seal: %s is sealed; its original is kept as %s%s\n",
                         targets[k].path.c_str(), dir_part(targets[k].path).c_str(),
                         steps[k].backup.c_str());
            all_back = false;
        }
        discard();
        if (all_back) {
            unlinkat(base, journal_name, 0);
            std::fprintf(stderr, "pkg-seal: every file was put back: nothing was changed\n");
        } else
            std::fprintf(stderr,
                         "pkg-seal: %s is kept: pkg-seal in place on this package puts the "
                         "rest back\n",
                         journal_shown.c_str());
        return status_failed;
    }

    // Without the mark the journal says that the originals are to be put
    // back: they are kept for that.
    if (mark_journal_done(base, journal_shown) != 0) {
        std::fprintf(stderr,
                     "pkg-seal: %s is kept: pkg-seal in place on this package puts the "
                     "originals back\n",
                     journal_shown.c_str());
        return status_failed;
    }
    int result = 0;
    for (std::size_t i = 0; i < targets.size(); i++) {
        const int dir = dirs.of(targets[i]);
        if (dir < 0 || unlinkat(dir, steps[i].backup.c_str(), 0) != 0) {
            const int err = errno;
            const std::string backup_shown = dir_part(targets[i].path) + steps[i].backup;
            if (dir >= 0)
                report(backup_shown, err);
            std::fprintf(stderr, "pkg-seal: %s: a plaintext copy of %s, left in the package\n",
                         backup_shown.c_str(), targets[i].path.c_str());
            result = status_failed;
        }
    }
    // Kept after a failure above: the next run in place removes the rest.
    if (result == 0 && unlinkat(base, journal_name, 0) != 0) {
        const int err = errno;
        report(journal_shown, err);
        result = status_failed;
    }
    for (const target &t : targets)
        std::printf("sealed %s\n", t.path.c_str());
    return result;
}
