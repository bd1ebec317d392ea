// Checking a package as the camera would decrypt it: --verify, the guard
// against sealing twice, and --open's look before it makes anything.
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/output.hpp"
#include "manifest/tree.hpp"
#include "seal_check.hpp"
#include "seal_copy.hpp"
#include "seal_output.hpp"
#include "seal_package.hpp"
#include "seal_signal.hpp"
#include "seal_status.hpp"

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
        to_stderr("pkg-seal: every file to be sealed already decrypts cleanly under this key: "
                  "the package looks sealed already, and a package sealed twice fails on the "
                  "camera. Nothing was changed; --force seals it anyway.\n");
        if (count == 1)
            to_stderr("pkg-seal: a single file of whole blocks looks so by chance "
                      "about once in 256.\n");
    }
    return 0;
}

namespace {

// What the bytes of one file are to the manifest of an earlier signing.
struct signed_match {
    bool listed = false; // under one of its names
    bool as_sealed = false;
    bool as_plain = false;
};

void match_digest(const sha256_digest &digest, const sha256_digest &sealed,
                  const sha256_digest &plain, signed_match &found)
{
    found.listed = true;
    if (digest == sealed)
        found.as_sealed = true;
    else if (digest == plain)
        found.as_plain = true;
}

// The manifest as it reads under key; why says what keeps it from that.
void read_signed(const package &p, const package_key &key, const std::string &name, manifest &m,
                 bool &plaintext, std::string &why)
{
    plaintext = false;
    std::string text;
    std::string raw;
    fault_list faults;
    const int read = read_sealed_manifest(p.root.get(), name, key, text, faults, &raw);
    // An opened package's: then its files are plaintext as well. Told by
    // its first bytes, which a plaintext of whole blocks may not be by its
    // padding.
    const std::string magic = std::string(manifest_magic) + " ";
    plaintext = raw.compare(0, magic.size(), magic) == 0;
    if (plaintext)
        return;
    if (read != 0) {
        why = faults.empty() ? std::string("cannot be read") : faults.front().what;
        return;
    }
    std::string_view body;
    manifest_signature sig;
    // The signature is not checked here: only the hashes are of use.
    if (manifest_split(text, body, sig, why) != 0)
        body = text;
    why.clear();
    const std::string own = key_fingerprint(key);
    if (manifest_parse_body(body, m, why) == 0 && m.binding.package_key != own)
        why = "sealed under package key " + m.binding.package_key + ", --key's is " + own;
}

// The manifest of an earlier signing, read under key: 0 with taken set when
// it is to be matched against, 0 without to seal as if there were none, or
// the run's status after a report.
int take_signed(const settings &s, const package &p, const package_key &key,
                const std::string &name, manifest &m, bool &taken)
{
    taken = false;
    bool plaintext = false;
    std::string why;
    read_signed(p, key, name, m, plaintext, why);
    if (plaintext)
        return 0;
    if (!why.empty()) {
        if (s.force)
            return 0;
        note(name, why.c_str());
        to_stderr("pkg-seal: refused: %s, the manifest of an earlier signing, does not read "
                  "under this key: the package may be sealed with another key, or damaged. "
                  "Nothing was changed; --key names the key it was sealed with, --force "
                  "seals every file again.\n",
                  name.c_str());
        return status_failed;
    }
    taken = true;
    return 0;
}

// The digest of the open file fd (shown), with status as opened.
expected<sha256_digest> digest_of(int fd, const struct stat &status, const std::string &shown)
{
    sha256_digest digest;
    std::uint64_t length = 0;
    if (sha256_of_file(fd, status, digest, length) != 0)
        return errno_error(errno, shown);
    return digest;
}

// What each target's bytes are to the manifest m, into found (a hard link's
// under the file met first). Returns 0, or the run's status after a report.
int match_signed(const settings &s, const package &p, const manifest &m,
                 const std::vector<target> &targets, std::vector<signed_match> &found)
{
    std::vector<sha256_digest> digests(targets.size());
    target_dirs dirs(s, p);
    for (std::size_t i = 0; i < targets.size(); i++) {
        const target &t = targets[i];
        // A hard link is the file met first under another name.
        const std::size_t first = t.first_link < 0 ? i : static_cast<std::size_t>(t.first_link);
        if (first == i) {
            struct stat status;
            const unique_fd fd(open_target(dirs, t, status));
            if (fd.get() < 0)
                return status_failed;
            const expected<sha256_digest> digest = digest_of(fd.get(), status, t.path);
            if (!digest) {
                report(digest.fault());
                return status_failed;
            }
            digests[i] = *digest;
        }
        if (t.image) {
            if (!m.image.present)
                continue;
            match_digest(digests[first], m.image.sealed, m.image.plain, found[first]);
            // Ciphertext for sure, which this run's trailer rule could
            // neither sign nor, even with --force, seal again.
            if (found[first].as_sealed && m.image.trailer != s.trailer) {
                note(t.path, m.image.trailer ? "signed with an image trailer, and --no-trailer "
                                               "says there is none: nothing was changed"
                                             : "signed without an image trailer, and there is "
                                               "one without --no-trailer: nothing was changed");
                return status_failed;
            }
            continue;
        }
        const manifest_entry *e = find_entry(m, p.entries[static_cast<std::size_t>(t.entry)].rel);
        if (e != nullptr && e->type == manifest_type::file)
            match_digest(digests[first], e->sealed, e->plain, found[first]);
    }
    return 0;
}

// Listed, but neither as sealed nor as plaintext: a plaintext changed since,
// or ciphertext damaged since, which sealing would seal twice. Refused
// unless --force; returns 0 or the run's status after a report.
int refuse_changed(const settings &s, const std::vector<target> &targets,
                   const std::vector<signed_match> &found)
{
    std::size_t changed = 0;
    for (std::size_t i = 0; i < targets.size(); i++) {
        if (targets[i].first_link >= 0 || found[i].as_sealed || !found[i].listed ||
            found[i].as_plain)
            continue;
        changed++;
        if (!s.force)
            note(targets[i].path, "neither sealed nor plaintext as the manifest of an earlier "
                                  "signing lists it: changed or damaged since signing");
    }
    if (changed == 0 || s.force)
        return 0;
    to_stderr("pkg-seal: refused: %zu file%s above differ%s from the package as signed, "
              "and sealing a damaged file would seal it twice. Nothing was changed; put "
              "back a damaged file as signed, or seal files changed on purpose with "
              "--force.\n",
              changed, changed == 1 ? "" : "s", changed == 1 ? "s" : "");
    return status_failed;
}

// The files sealed as the manifest lists them are left as they are, and
// said so under name.
void keep_as_signed(package &p, const std::string &name, const std::vector<target> &targets,
                    const std::vector<signed_match> &found)
{
    std::size_t files = 0;
    std::size_t left = 0;
    for (std::size_t i = 0; i < targets.size(); i++) {
        const target &t = targets[i];
        if (t.first_link < 0) {
            files++;
            left += found[i].as_sealed ? 1 : 0;
        }
        if (!found[t.first_link < 0 ? i : static_cast<std::size_t>(t.first_link)].as_sealed)
            continue;
        if (t.image)
            p.image_as_signed = true;
        else
            p.entries[static_cast<std::size_t>(t.entry)].kind = entry_kind::as_signed;
    }
    to_stderr("pkg-seal: %s: the package was signed before: %zu of %zu file%s %s still "
              "sealed as signed, and not sealed again\n",
              name.c_str(), left, files, files == 1 ? "" : "s", left == 1 ? "is" : "are");
}

} // namespace

int sort_out_signed(const settings &s, package &p, const package_key &key, bool &as_signed)
{
    as_signed = false;
    if (!p.manifest_left_out || p.root.get() < 0)
        return 0;
    const std::string name = join(s.staging, manifest_name);
    manifest m;
    bool taken = false;
    if (const int status = take_signed(s, p, key, name, m, taken); status != 0 || !taken)
        return status;
    const std::vector<target> targets = targets_of(s, p);
    std::vector<signed_match> found(targets.size());
    if (const int status = match_signed(s, p, m, targets, found); status != 0)
        return status;
    if (const int status = refuse_changed(s, targets, found); status != 0)
        return status;
    keep_as_signed(p, name, targets, found);
    as_signed = true;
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
                to_stdout("%s: %s\n", t.path.c_str(), cause.c_str());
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
        to_stdout("every file is whole blocks and none decrypts: most likely sealed with "
                  "another key (compare the key fingerprints)\n");
    for (const std::string &path : p.leftovers)
        to_stdout("%s: %s\n", path.c_str(), leftover_cause(path, p.journal_left));
    for (const std::string &path : p.over_limit)
        to_stdout("%s: %s\n", path.c_str(), path_limit_fault().c_str());
    failing += p.leftovers.size() + p.over_limit.size();
    count += p.leftovers.size() + p.over_limit.size();
    // Counted as the leftovers are: a script that cannot run fails the
    // package whether or not it decrypts. A missing one only in a signed
    // package, which must be whole: an unsigned one may be a part.
    fault_list scripts;
    if (script_faults(s, p, s.pubkey != nullptr, scripts) != 0)
        return status_failed;
    for (const manifest_fault &f : scripts)
        to_stdout("%s: %s\n", f.path.c_str(), f.what.c_str());
    failing += scripts.size();
    count += scripts.size();
    to_stdout("%zu of %zu file%s would fail\n", failing, count, count == 1 ? "" : "s");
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
        to_stderr("pkg-seal: %zu of %zu file%s would fail (above): nothing was made\n", failing,
                  count, count == 1 ? "" : "s");
        return status_failed;
    }
    return copy_package(p, s, key, open_transform, "opened", nullptr);
}

namespace {

// The target of the link name in dir (shown), as a manifest holds one.
expected<std::string> link_target(int dir, const std::string &name, const std::string &shown)
{
    std::vector<char> text(manifest_path_cap + 2);
    const ssize_t n = readlinkat(dir, name.c_str(), text.data(), text.size());
    if (n < 0 || static_cast<std::size_t>(n) == text.size())
        return errno_error(n < 0 ? errno : ENAMETOOLONG, shown);
    return std::string(text.data(), static_cast<std::size_t>(n));
}

} // namespace

int script_faults(const settings &s, const package &p, bool missing_too, fault_list &faults)
{
    if (p.root.get() < 0)
        return 0;
    // The tree as a manifest would list it, as far as the rule looks: types,
    // modes and link targets.
    manifest listed;
    parent_dirs dirs(p.root.get(), p.root_status, s.staging, p.entries);
    for (std::size_t i = 0; i < p.entries.size(); i++) {
        const tree_entry &t = p.entries[i];
        manifest_entry e;
        e.path = t.rel;
        e.mode = t.status.st_mode & 07777;
        if (S_ISDIR(t.status.st_mode)) {
            e.type = manifest_type::directory;
        } else if (S_ISLNK(t.status.st_mode)) {
            e.type = manifest_type::link;
            const int dir = dirs.of(i);
            if (dir < 0)
                return -1;
            expected<std::string> target = link_target(dir, t.name, join(s.staging, t.rel));
            if (!target) {
                report(target.fault());
                return -1;
            }
            e.target = std::move(*target);
        } else if (!S_ISREG(t.status.st_mode)) {
            continue;
        }
        listed.entries.push_back(std::move(e));
    }
    for (const char *script : package_scripts) {
        if (!missing_too && find_entry(listed, script) == nullptr)
            continue;
        const std::string what = script_fault(listed, script);
        if (!what.empty())
            faults.push_back({join(s.staging, script), what});
    }
    return 0;
}

int refuse_unsignable(const settings &s, const package &p)
{
    std::size_t faults = 0;
    // A camera with trusted keys refuses a package that anyone but root
    // could change while it runs: a mode that lets its group or others
    // write is signed for no camera, since a process that is not root may
    // hold any group, root's too.
    auto others_write = [&](const std::string &path, const struct stat &status) {
        const mode_t bits = status.st_mode & (S_IWGRP | S_IWOTH);
        if (S_ISLNK(status.st_mode) || bits == 0)
            return;
        const char *who = bits == S_IWOTH   ? "others"
                          : bits == S_IWGRP ? "its group"
                                            : "its group and others";
        const char *chmod = bits == S_IWOTH ? "o-w" : bits == S_IWGRP ? "g-w" : "go-w";
        note(path, ("mode " + mode_octal(status.st_mode) + " lets " + who +
                    " write it, which a camera refuses: chmod " + chmod + " first")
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
    fault_list scripts;
    if (script_faults(s, p, true, scripts) != 0)
        return -1;
    for (const manifest_fault &f : scripts)
        note(f.path, f.what.c_str());
    faults += scripts.size();
    if (faults == 0)
        return 0;
    to_stderr("pkg-seal: not signed: %zu %s above; nothing was changed\n", faults,
              faults == 1 ? "fault" : "faults");
    return -1;
}
