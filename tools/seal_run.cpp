// A run of pkg-seal: the keys, the journal of an interrupted run, the
// listing, then the work of the mode asked for.
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/output.hpp"
#include "seal_check.hpp"
#include "seal_copy.hpp"
#include "seal_detached.hpp"
#include "seal_in_place.hpp"
#include "seal_journal.hpp"
#include "seal_options.hpp"
#include "seal_output.hpp"
#include "seal_package.hpp"
#include "seal_run.hpp"
#include "seal_signal.hpp"
#include "seal_status.hpp"

namespace {

const char *signal_name(int signal_number)
{
    switch (signal_number) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}

// Undoes or finishes an in-place run killed while it replaced files, by its
// journal in the staging directory or beside the flash image (of a run on
// the image alone). Returns -1 when there was none to finish, else the
// run's status.
int recover_journals(const settings &s, const package &p, const std::string &fingerprint)
{
    struct stat image_dir_status;
    const bool image_apart =
        p.image_dir.get() >= 0 &&
        (p.root.get() < 0 || (fstat(p.image_dir.get(), &image_dir_status) == 0 &&
                              !same_inode(image_dir_status, p.root_status)));
    journal_entry image;
    if (p.image_dir.get() >= 0) {
        expected<std::string> dir = image_path(p, s.flash);
        if (!dir) {
            report(dir.fault());
            return status_failed;
        }
        image.dir = std::move(*dir);
    }
    image.name = p.image_file;
    for (const bool beside_image : {false, true}) {
        if (beside_image ? !image_apart : p.root.get() < 0)
            continue;
        const int base = beside_image ? p.image_dir.get() : p.root.get();
        const std::string shown =
            beside_image ? p.image_where + journal_name : join(s.staging, journal_name);
        std::string sealed_with;
        const recovery found = recover_journal(base, shown, image, sealed_with);
        if (found == recovery::failed)
            return status_failed;
        if (found == recovery::finished) {
            if (sealed_with == fingerprint)
                return 0;
            to_stderr("pkg-seal: %s: sealed under key fingerprint %s, not this run's %s\n",
                      shown.c_str(), sealed_with.c_str(), fingerprint.c_str());
            return status_failed;
        }
    }
    return -1;
}

// One line for the links that sealing leaves as they are, outside the
// entries the camera never decrypts: most packages hold some, on every run.
void say_links_left(const std::vector<tree_entry> &entries)
{
    std::size_t links = 0;
    for (const tree_entry &e : entries)
        if (e.kind == entry_kind::symlink && is_decrypted_path(e.rel))
            links++;
    if (links == 1)
        to_stderr("pkg-seal: 1 symbolic link left as it is (a link is kept as a "
                  "link, never sealed)\n");
    else if (links > 1)
        to_stderr("pkg-seal: %zu symbolic links left as they are (a link is kept as a "
                  "link, never sealed)\n",
                  links);
}

// The tree as listed, and what an interrupted run left. Returns -1 after a
// report.
int list_package(const settings &s, package &p)
{
    if (p.root.get() >= 0 && collect_tree(p.root.get(), s.staging, s.mode == run_mode::seal,
                                          p.entries, p.leftovers, p.over_limit) != 0)
        return -1;
    if (s.mode == run_mode::seal) {
        p.manifest_left_out = leave_out_manifest(p.entries);
        say_links_left(p.entries);
    }
    for (std::string &rel : p.leftovers)
        rel = join(s.staging, rel);
    if (done_or_said(find_leftovers(p)) != 0)
        return -1;
    if (s.flash == nullptr && s.mode != run_mode::open)
        to_stderr("pkg-seal: warning: no flash image (--flash IMAGE): on the camera "
                  "pkg-unpack then prints \"Open file fail /mnt/ramdisk/flash.bin "
                  "(2:No such file or directory)\", and the package's check will "
                  "likely fail\n");
    return 0;
}

// What lets anyone but root change an entry, as a camera with trusted keys
// would find it. Owners only when run as root: an extraction by anyone else
// never keeps the archive's owners.
void ownership_faults(const settings &s, const package &p, fault_list &faults)
{
    const bool as_root = geteuid() == 0;
    const auto look = [&](const std::string &path, const struct stat &status) {
        const std::string what =
            as_root && status.st_uid != 0
                ? "owned by uid " + std::to_string(status.st_uid) + ", not root"
                : who_else_can_write(status);
        if (!what.empty())
            faults.push_back({path, what});
    };
    if (p.root.get() >= 0)
        look(s.staging, p.root_status);
    for (const tree_entry &e : p.entries)
        look(join(s.staging, e.rel), e.status);
    struct stat image;
    if (p.image_dir.get() >= 0 &&
        fstatat(p.image_dir.get(), p.image_file.c_str(), &image, AT_SYMLINK_NOFOLLOW) == 0)
        look(s.flash, image);
}

int run_verify(const std::vector<target> &targets, const settings &s, const package &p,
               const package_key &key)
{
    int result = verify(targets, s, p, key);
    if (s.pubkey == nullptr) {
        to_stdout("the signature was not checked (no --pubkey)\n");
        return result;
    }
    camera_judgement judge;
    judge.camera = &s.binding;
    ownership_faults(s, p, judge.ownership);
    if (check_signed_package(p.root.get(), s.staging, image_of(s, p), s.trailer, key, s.pubkey,
                             &judge) != 0)
        result = status_failed;
    return result;
}

int run_open(const std::vector<target> &targets, const settings &s, const package &p,
             const package_key &key)
{
    if (s.pubkey != nullptr && check_signed_package(p.root.get(), s.staging, image_of(s, p),
                                                    s.trailer, key, s.pubkey) != 0) {
        to_stderr("pkg-seal: not opened: the package is not as signed\n");
        return status_failed;
    }
    return open_package_copy(targets, s, p, key);
}

// Sealing, in place or into a copy, and signing. sealed_unsigned: the
// package was sealed in place, but not signed.
int run_seal(const settings &s, package &p, const package_key &key, const std::string &fingerprint,
             EVP_PKEY *signing_key, bool &sealed_unsigned)
{
    bool as_signed = false;
    const int sorted = sort_out_signed(s, p, key, as_signed);
    if (sorted != 0)
        return sorted;
    const std::vector<target> targets = targets_of(s, p);
    // Nothing new in a package as signed: signing it again is all there is.
    const bool nothing_new = as_signed && targets.empty();
    if (nothing_new && signing_key == nullptr && s.sign_out == nullptr) {
        to_stderr("pkg-seal: every file is sealed as the manifest of an earlier "
                  "signing lists it: nothing to seal, nothing was changed (--sign "
                  "signs it again)\n");
        return status_looks_sealed;
    }
    if (!s.force) {
        bool sealed = false;
        if (looks_sealed(s, p, targets, key, &sealed) != 0)
            return status_failed;
        if (sealed)
            return status_looks_sealed;
    }
    if ((signing_key != nullptr || s.sign_out != nullptr) && refuse_unsignable(s, p) != 0)
        return status_failed;
    sign_out_file to_sign;
    if (s.sign_out != nullptr) {
        if (const expected<void> opened = to_sign.open(s, p); !opened) {
            report(opened.fault());
            return status_failed;
        }
    }
    if (!s.out.empty()) {
        const int copied = copy_package(p, s, key, seal_transform, "sealed", signing_key);
        if (copied == 0 && s.sign_out != nullptr && to_sign.write(s, p, key) != 0) {
            to_stderr("pkg-seal: %s is sealed but not signed\n", s.out.c_str());
            return status_failed;
        }
        if (copied == 0 && signing_key == nullptr && p.manifest_left_out)
            to_stderr("pkg-seal: left out %s, the manifest of an earlier signing, which no "
                      "longer matches: the package is not signed (--sign signs it)\n",
                      join(s.staging, manifest_name).c_str());
        return copied;
    }
    const int sealed = nothing_new ? 0 : seal_in_place(targets, s, p, key, fingerprint);
    if (sealed != 0 || p.root.get() < 0)
        return sealed;
    // The manifest is over the sealed package, so it comes after the journal
    // is gone; a run stopped here leaves the package sealed and unsigned.
    if (signing_key == nullptr) {
        drop_stale_manifest(p.root.get(), s.staging);
        if (s.sign_out != nullptr && to_sign.write(s, p, key) != 0) {
            sealed_unsigned = true;
            to_stderr("pkg-seal: %s is sealed but not signed\n", s.staging.c_str());
            return status_failed;
        }
        return 0;
    }
    std::string signed_line;
    if (sign_package(p.root.get(), s.staging, image_of(s, p), s.trailer, key, signing_key,
                     s.binding, signed_line) != 0) {
        sealed_unsigned = true;
        drop_stale_manifest(p.root.get(), s.staging);
        to_stderr("pkg-seal: %s is sealed but not signed\n", s.staging.c_str());
        return status_failed;
    }
    to_stdout("%s\n", signed_line.c_str());
    return 0;
}

// The run itself, once the keys are read; main dies by a signal that stopped
// it.
int run(const settings &s, const package_key &key, const std::string &fingerprint,
        EVP_PKEY *signing_key, bool &sealed_unsigned)
{
    package p;
    if (const expected<void> opened = open_package(s, p); !opened) {
        report(opened.fault());
        return status_failed;
    }
    if (s.mode == run_mode::seal && s.out.empty()) {
        const int recovered = recover_journals(s, p, fingerprint);
        if (recovered >= 0)
            return recovered;
    }
    if (list_package(s, p) != 0)
        return status_failed;
    const std::vector<target> targets = targets_of(s, p);
    if (s.mode == run_mode::verify)
        return run_verify(targets, s, p, key);
    if (refuse_leftovers(p) != 0 || refuse_over_limit(p) != 0)
        return status_failed;
    if (s.mode == run_mode::open)
        return run_open(targets, s, p, key);
    if (s.mode == run_mode::sign_in)
        return sign_in(s, p, key);
    return run_seal(s, p, key, fingerprint, signing_key, sealed_unsigned);
}

} // namespace

int pkg_seal_main(int argc, char *argv[])
{
    settings s;
    if (const std::optional<int> ended = parse(argc, argv, s))
        return *ended;

    package_key key;
    if (read_key_file(s.key_file, key) != 0)
        return status_failed;
    const std::string fingerprint = key_fingerprint(key);
    to_stderr("pkg-seal: key fingerprint %s (%s)\n", fingerprint.c_str(), s.key_file);
    if (fingerprint == PKG_SEAL_DEVELOPMENT_FINGERPRINT)
        to_stderr("pkg-seal: warning: %s holds the development key of the pkg-unpack "
                  "repository: for tests only, a package for cameras in the field needs the "
                  "production key\n",
                  s.key_file);
    // Loaded before anything is sealed, so that a key that cannot be used
    // changes nothing.
    pkey_ptr signing_key;
    if (s.sign_key != nullptr && !(signing_key = load_signing_key(s.sign_key)))
        return status_failed;
    if (const expected<void> caught = catch_interruptions(); !caught) {
        report(caught.fault());
        return status_failed;
    }

    bool sealed_unsigned = false;
    const int result = run(s, key, fingerprint, signing_key.get(), sealed_unsigned);
    if (interrupted() != 0) {
        if (sealed_unsigned)
            to_stderr("pkg-seal: stopped by %s while signing: the package is sealed, and not "
                      "signed (pkg-seal --open gives its plaintext back, to seal again with "
                      "--sign)\n",
                      signal_name(interrupted()));
        else if (result == 0)
            to_stderr("pkg-seal: %s came when the work was done: it is complete\n",
                      signal_name(interrupted()));
        else
            to_stderr("pkg-seal: stopped by %s: what it had changed is put back, what it had "
                      "made is removed\n",
                      signal_name(interrupted()));
        die_by_interruption();
    }
    return result;
}
