// Sealing in place, all or nothing. Every file is sealed into a new file
// beside it first, and every original keeps a second name (a hard link)
// until all of them have been replaced, so that a failure or a signal at any
// point puts the package back as it was: a half-sealed package would be
// sealed twice by the next attempt. The journal names both for a run killed
// outright.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/output.hpp"
#include "seal_copy.hpp"
#include "seal_in_place.hpp"
#include "seal_journal.hpp"
#include "seal_output.hpp"
#include "seal_package.hpp"
#include "seal_signal.hpp"
#include "seal_status.hpp"

namespace {

class in_place {
  public:
    in_place(const std::vector<target> &targets, const settings &s, const package &p,
             const package_key &key)
        : targets_(targets), s_(s), p_(p), key_(key), steps_(targets.size()), dirs_(s, p),
          base_(p.root.get() >= 0 ? p.root.get() : p.image_dir.get()),
          journal_shown_(p.root.get() >= 0 ? join(s.staging, journal_name)
                                           : p.image_where + journal_name)
    {
    }

    int run(const std::string &fingerprint)
    {
        // A signal stops it quietly before the journal; a fault is said
        // before discard() says any of its own.
        if (seal_beside() != 0 || keep_originals() != 0 || interrupted() != 0 ||
            done_or_said(journal_all(fingerprint)) != 0)
            return discard();
        if (replace_all() != 0)
            return status_failed;
        return finish();
    }

  private:
    struct step {
        std::string temp;   // the ciphertext, to be renamed over the file
        std::string backup; // the original, under a second name
        struct stat original = {};
        bool replaced = false;
    };

    // Removes the new files and second names not yet in use.
    int discard()
    {
        for (std::size_t i = 0; i < targets_.size(); i++) {
            const step &st = steps_[i];
            if (st.replaced || (st.temp.empty() && st.backup.empty()))
                continue;
            const unique_fd dir(dirs_.open_own(targets_[i], s_));
            if (dir.get() < 0)
                continue;
            if (!st.temp.empty())
                unlinkat(dir.get(), st.temp.c_str(), 0);
            if (!st.backup.empty())
                unlinkat(dir.get(), st.backup.c_str(), 0);
        }
        return status_failed;
    }

    // Every file sealed into a new file of pkg-seal's own beside it; a
    // second name of a file sealed already is a second name of its new file.
    int seal_beside()
    {
        for (std::size_t i = 0; i < targets_.size(); i++) {
            const target &t = targets_[i];
            if (interrupted() != 0)
                return -1;
            const int dir = dirs_.of(t);
            if (dir < 0)
                return -1;
            if (t.first_link >= 0) {
                const std::size_t first = static_cast<std::size_t>(t.first_link);
                const unique_fd from(dirs_.open_own(targets_[first], s_));
                if (from.get() < 0)
                    return -1;
                expected<std::string> made =
                    names_.link(from.get(), steps_[first].temp, dirs_.of(t), "new", t.path);
                if (!made) {
                    report(made.fault());
                    return -1;
                }
                steps_[i].temp = std::move(*made);
                steps_[i].original = steps_[first].original;
                continue;
            }
            const unique_fd in(opened_or_said(
                open_file_in(dir, dirs_.name(t), dirs_.listed(t), t.path, steps_[i].original)));
            if (in.get() < 0)
                return -1;
            const std::string where = dir_part(t.path);
            expected<own_file> made = names_.create(dir, "new", where);
            if (!made) {
                report(made.fault());
                return -1;
            }
            const unique_fd out(std::move(made->fd));
            steps_[i].temp = std::move(made->name);
            const std::string temp_shown = where + steps_[i].temp;
            if (seal_transform(in.get(), t.path, steps_[i].original, t.image, s_, out.get(),
                               temp_shown, key_) != 0)
                return -1;
            if (const expected<void> given =
                    copy_owner_and_mode(out.get(), nullptr, steps_[i].original, temp_shown);
                !given) {
                report(given.fault());
                return -1;
            }
        }
        return 0;
    }

    // Every original under a second name, checked to be the file sealed.
    int keep_originals()
    {
        for (std::size_t i = 0; i < targets_.size(); i++) {
            const target &t = targets_[i];
            const int dir = dirs_.of(t);
            if (interrupted() != 0 || dir < 0)
                return -1;
            expected<std::string> made = names_.link(dir, dirs_.name(t), dir, "old", t.path);
            if (!made) {
                report(made.fault());
                return -1;
            }
            steps_[i].backup = std::move(*made);
            // The second name must be the file that was sealed, not one put in
            // its place since.
            struct stat kept;
            if (fstatat(dir, steps_[i].backup.c_str(), &kept, AT_SYMLINK_NOFOLLOW) != 0 ||
                !same_inode(kept, steps_[i].original)) {
                note(t.path, "changed while pkg-seal was at it: another file");
                return -1;
            }
        }
        return 0;
    }

    expected<void> journal_all(const std::string &fingerprint)
    {
        journal j;
        j.fingerprint = fingerprint;
        for (std::size_t i = 0; i < targets_.size(); i++) {
            const target &t = targets_[i];
            journal_entry e;
            e.image = t.image;
            if (t.image) {
                expected<std::string> dir = image_path(p_, t.path);
                if (!dir)
                    return dir.fault();
                e.dir = std::move(*dir);
            } else
                e.dir = p_.entries[static_cast<std::size_t>(t.entry)].dir;
            e.name = dirs_.name(t);
            e.temp = steps_[i].temp;
            e.backup = steps_[i].backup;
            e.ino = static_cast<unsigned long long>(steps_[i].original.st_ino);
            j.entries.push_back(e);
        }
        return write_journal(base_, journal_shown_, j);
    }

    // Every new file renamed over its original; at the first that fails,
    // the ones before it are put back.
    int replace_all()
    {
        for (std::size_t i = 0; i < targets_.size(); i++) {
            const target &t = targets_[i];
            const int dir = interrupted() != 0 ? -1 : dirs_.of(t);
            if (dir >= 0 &&
                renameat(dir, steps_[i].temp.c_str(), dir, dirs_.name(t).c_str()) == 0) {
                steps_[i].replaced = true;
                continue;
            }
            const int err = errno;
            if (interrupted() == 0 && dir >= 0)
                report(t.path, err);
            put_back(i);
            return -1;
        }
        return 0;
    }

    void put_back(std::size_t failed)
    {
        bool all_back = true;
        for (std::size_t k = failed; k-- > 0;) {
            const unique_fd back(dirs_.open_own(targets_[k], s_));
            if (back.get() >= 0 && renameat(back.get(), steps_[k].backup.c_str(), back.get(),
                                            dirs_.name(targets_[k]).c_str()) == 0) {
                steps_[k].replaced = false;
                steps_[k].temp.clear();
                steps_[k].backup.clear();
                continue;
            }
            const int back_err = errno;
            report(targets_[k].path, back_err);
            to_stderr("pkg-seal: %s is sealed; its original is kept as %s%s\n",
                      targets_[k].path.c_str(), dir_part(targets_[k].path).c_str(),
                      steps_[k].backup.c_str());
            all_back = false;
        }
        discard();
        if (all_back) {
            unlinkat(base_, journal_name, 0);
            to_stderr("pkg-seal: every file was put back: nothing was changed\n");
        } else
            to_stderr("pkg-seal: %s is kept: pkg-seal in place on this package puts the "
                      "rest back\n",
                      journal_shown_.c_str());
    }

    // The journal marked done, then the originals and the journal removed.
    int finish()
    {
        // Without the mark the journal says that the originals are to be put
        // back: they are kept for that.
        if (const expected<void> marked = mark_journal_done(base_, journal_shown_); !marked) {
            report(marked.fault());
            to_stderr("pkg-seal: %s is kept: pkg-seal in place on this package puts the "
                      "originals back\n",
                      journal_shown_.c_str());
            return status_failed;
        }
        int result = 0;
        for (std::size_t i = 0; i < targets_.size(); i++) {
            const int dir = dirs_.of(targets_[i]);
            if (dir < 0 || unlinkat(dir, steps_[i].backup.c_str(), 0) != 0) {
                const int err = errno;
                const std::string backup_shown = dir_part(targets_[i].path) + steps_[i].backup;
                if (dir >= 0)
                    report(backup_shown, err);
                to_stderr("pkg-seal: %s: a plaintext copy of %s, left in the package\n",
                          backup_shown.c_str(), targets_[i].path.c_str());
                result = status_failed;
            }
        }
        // Kept after a failure above: the next run in place removes the rest.
        if (result == 0 && unlinkat(base_, journal_name, 0) != 0) {
            const int err = errno;
            // Said here: the files it sealed are listed after it.
            report(journal_shown_, err);
            result = status_failed;
        }
        for (const target &t : targets_)
            to_stdout("sealed %s\n", t.path.c_str());
        return result;
    }

    const std::vector<target> &targets_;
    const settings &s_;
    const package &p_;
    const package_key &key_;
    std::vector<step> steps_;
    target_dirs dirs_;
    own_names names_;
    const int base_;
    const std::string journal_shown_;
};

} // namespace

int seal_in_place(const std::vector<target> &targets, const settings &s, const package &p,
                  const package_key &key, const std::string &fingerprint)
{
    return in_place(targets, s, p, key).run(fingerprint);
}
