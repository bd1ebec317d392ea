// Checking a package as the camera would decrypt it: --verify, the guard
// against sealing twice, and --open's look before it makes anything.
#include <cstdio>
#include <string>
#include <vector>

#include "manifest/tree.hpp"
#include "seal_package.hpp"
#include "seal_signal.hpp"

int looks_sealed(const settings &s, const package &p, const std::vector<target> &targets,
                 const package_key &key, bool *sealed)
{
    *sealed = false;
    target_dirs dirs(s, p);
    std::size_t count = 0;
    for (const target &t : targets) {
        if (t.first_link >= 0)
            continue;
        count++;
        verdict found = verdict::clean;
        std::string cause;
        if (diagnose_target(dirs, t, s, key, found, cause) != 0)
            return -1;
        if (found != verdict::clean && found != verdict::sealed_twice)
            return 0;
    }
    // Only reached when every file decrypts cleanly.
    *sealed = count > 0;
    if (*sealed) {
        std::fprintf(stderr,
                     "pkg-seal: every file to be sealed already decrypts cleanly under this key: "
                     "the package looks sealed already, and a package sealed twice fails on the "
                     "camera. Nothing was changed; --force seals it anyway.\n");
        if (count == 1)
            std::fprintf(stderr, "pkg-seal: a single file of whole blocks looks so by chance "
                                 "about once in 256.\n");
    }
    return 0;
}

std::size_t check_all(const std::vector<target> &targets, const settings &s, const package &p,
                      const package_key &key, bool as_notes, std::size_t *count,
                      std::size_t *unknown_key)
{
    target_dirs dirs(s, p);
    std::size_t failing = 0;
    *count = 0;
    *unknown_key = 0;
    for (const target &t : targets) {
        if (t.first_link >= 0)
            continue;
        if (interrupted() != 0)
            break;
        (*count)++;
        verdict found = verdict::clean;
        std::string cause;
        if (diagnose_target(dirs, t, s, key, found, cause) != 0)
            cause = "cannot be read (above)";
        if (found == verdict::unknown_key)
            (*unknown_key)++;
        // --open opens one layer of a file that decrypts cleanly twice, as
        // the camera would: a plaintext of whole blocks does so by chance.
        if (as_notes && found == verdict::sealed_twice)
            continue;
        if (!cause.empty()) {
            if (as_notes)
                note(t.path, cause.c_str());
            else
                std::printf("%s: %s\n", t.path.c_str(), cause.c_str());
            failing++;
        }
    }
    return failing;
}

int verify(const std::vector<target> &targets, const settings &s, const package &p,
           const package_key &key)
{
    std::size_t count = 0;
    std::size_t unknown_key = 0;
    std::size_t failing = check_all(targets, s, p, key, false, &count, &unknown_key);
    // One file alone cannot tell a wrong key from plaintext; a whole package
    // of whole blocks, none of which decrypts, can.
    if (unknown_key > 1 && unknown_key == count)
        std::printf("every file is whole blocks and none decrypts: most likely sealed with "
                    "another key (compare the key fingerprints)\n");
    for (const std::string &path : p.leftovers)
        std::printf("%s: %s\n", path.c_str(), leftover_cause(path, p.journal_left));
    for (const std::string &path : p.over_limit)
        std::printf("%s: %s\n", path.c_str(), path_limit_fault().c_str());
    failing += p.leftovers.size() + p.over_limit.size();
    count += p.leftovers.size() + p.over_limit.size();
    std::printf("%zu of %zu file%s would fail\n", failing, count, count == 1 ? "" : "s");
    return failing == 0 ? 0 : status_failed;
}

int open_package_copy(const std::vector<target> &targets, const settings &s, const package &p,
                      const package_key &key)
{
    std::size_t count = 0;
    std::size_t unknown_key = 0;
    const std::size_t failing = check_all(targets, s, p, key, true, &count, &unknown_key);
    if (interrupted() != 0)
        return status_failed;
    if (failing > 0) {
        std::fprintf(stderr, "pkg-seal: %zu of %zu file%s would fail (above): nothing was made\n",
                     failing, count, count == 1 ? "" : "s");
        return status_failed;
    }
    return copy_package(p, s, key, open_transform, "opened", nullptr);
}

int refuse_unsignable(const settings &s, const package &p)
{
    std::size_t faults = 0;
    // A camera with trusted keys refuses a package that anyone but root
    // could change while it runs: a mode that lets others write is signed
    // for no camera. Group-writable is fine in root's group, where the
    // camera stages it.
    auto others_write = [&](const std::string &path, const struct stat &status) {
        if (S_ISLNK(status.st_mode) || (status.st_mode & S_IWOTH) == 0)
            return;
        note(path, ("mode " + mode_octal(status.st_mode) +
                    " lets others write it, which a camera refuses: chmod o-w first")
                       .c_str());
        faults++;
    };
    others_write(s.staging, p.root_status);
    for (const tree_entry &e : p.entries) {
        if (e.kind == entry_kind::special) {
            note(join(s.staging, e.rel), "a FIFO, socket or device node: a signed package holds "
                                         "none");
            faults++;
            continue;
        }
        others_write(join(s.staging, e.rel), e.status);
    }
    if (p.entries.size() > manifest_entry_cap) {
        note(s.staging,
             ("more entries than a manifest holds (" + std::to_string(manifest_entry_cap) + ")")
                 .c_str());
        faults++;
    }
    if (faults == 0)
        return 0;
    std::fprintf(stderr, "pkg-seal: not signed: %zu %s above; nothing was changed\n", faults,
                 faults == 1 ? "fault" : "faults");
    return -1;
}
