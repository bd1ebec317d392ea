// pkg-seal: the producer's side of pkg-unpack. Seals an upgrade package:
// every staged file and the flash image become AES-256-CBC ciphertext under
// the package key, exactly as `openssl enc -aes-256-cbc -K -iv` writes it;
// checks a sealed package the way the camera will decrypt it; opens one for
// inspection. A host tool; it never goes onto a camera.
//
// It may run as root on a tree that another user can write to: below the
// staging directory every name is reached through directory descriptors
// (seal_tree.hpp), never resolved as a whole path.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "manifest/tree.hpp"
#include "seal_cipher.hpp"
#include "seal_journal.hpp"
#include "seal_key.hpp"
#include "seal_sign.hpp"
#include "seal_signal.hpp"
#include "seal_tree.hpp"

namespace {

// pkg-unpack holds a file's length, padding and trailer included, in an int.
constexpr off_t largest_plaintext = off_t{INT_MAX} - block_length - image_trailer_length;

// Exit statuses.
constexpr int status_failed = 1;
constexpr int status_usage = 2;
constexpr int status_looks_sealed = 3;

// The names of a package laid out as on the camera's RAM disk.
constexpr const char staging_name[] = "setup";
constexpr const char image_name[] = "flash.bin";

enum class run_mode { seal, verify, open };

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
};

void usage(FILE *to)
{
    std::fprintf(
        to,
        "usage: pkg-seal [--key FILE] [--no-trailer] [--force] [--out DIR] [--flash IMAGE]\n"
        "                [--sign KEY] [STAGING_DIR]\n"
        "       pkg-seal --verify [--key FILE] [--no-trailer] [--flash IMAGE] [--pubkey KEYS]\n"
        "                [STAGING_DIR]\n"
        "       pkg-seal --open DIR [--key FILE] [--no-trailer] [--flash IMAGE] [--pubkey KEYS]\n"
        "                [STAGING_DIR]\n"
        "\n"
        "Seals an upgrade package for pkg-unpack, in place or, with --out, into a\n"
        "fresh copy: encrypts every regular file below STAGING_DIR except \"install\"\n"
        "and \"release-list\" at its top, and the flash IMAGE with the 8-byte image\n"
        "trailer appended. Hard links stay hard links, sealed once. Symbolic links\n"
        "and special files are left as they are. Permission bits are kept. Nothing\n"
        "is changed unless every file could be sealed. A package whose every file\n"
        "already decrypts cleanly under the key is refused as sealed already; one\n"
        "holding the .pkg-seal-* files of an interrupted run is refused too. After a\n"
        "run killed while it replaced files, the next run in place first undoes or\n"
        "finishes it, by the journal STAGING_DIR/.pkg-seal-journal.\n"
        "\n"
        "  --key FILE    key file: key=<64 hex digits>, iv=<32 hex digits>, # comments\n"
        "                (default %s)\n"
        "  --flash IMAGE the flash image\n"
        "  --no-trailer  no image trailer, for cameras with the package verifier\n"
        "  --out DIR     seal into DIR: DIR/setup, DIR/flash.bin; the package itself\n"
        "                is not changed\n"
        "  --force       seal even a package that looks sealed already\n"
        "  --verify      change nothing; name every file the camera would fail on, and\n"
        "                why; exit status 1 if there is one\n"
        "  --open DIR    decrypt a copy of a sealed package into DIR: DIR/setup,\n"
        "                DIR/flash.bin without its trailer\n"
        "  --sign KEY    sign the sealed package: a manifest of every entry, signed\n"
        "                with the EC P-256 private KEY (a PEM file, or a pkcs11: URI\n"
        "                where a provider takes one), sealed into STAGING_DIR/.pkg-manifest\n"
        "  --pubkey KEYS with --verify or --open: check the manifest's signature\n"
        "                against the public keys in the PEM file KEYS, and every\n"
        "                entry against the manifest\n"
        "  --help        this text\n"
        "  --version     pkg-seal's version\n"
        "\n"
        "DIR of --out and --open must be missing or an empty directory; it is made\n"
        "anew, owned by whoever runs pkg-seal and writable by that user alone.\n"
        "\n"
        "Exit status: 0 done; 1 failed, nothing changed (--verify: a file would fail;\n"
        "--open: a file would fail, nothing made); 2 usage; 3 refused, the package\n"
        "looks sealed already. Stopped by SIGINT, SIGTERM or SIGHUP, it puts back what\n"
        "it changed, removes what it made, and dies by the signal.\n",
        PKG_SEAL_DEFAULT_KEY);
}

int usage_error(const std::string &mistake)
{
    std::fprintf(stderr, "pkg-seal: %s; see pkg-seal --help\n", mistake.c_str());
    return status_usage;
}

std::string without_trailing_slashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

int parse(int argc, char *argv[], settings &s)
{
    static const option options[] = {
        {"key", required_argument, nullptr, 'k'},    {"flash", required_argument, nullptr, 'f'},
        {"no-trailer", no_argument, nullptr, 'n'},   {"out", required_argument, nullptr, 'o'},
        {"force", no_argument, nullptr, 'F'},        {"verify", no_argument, nullptr, 'v'},
        {"open", required_argument, nullptr, 'O'},   {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},      {"sign", required_argument, nullptr, 'S'},
        {"pubkey", required_argument, nullptr, 'P'}, {nullptr, 0, nullptr, 0}};
    std::string mode_option;
    const char *out = nullptr;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":h", options, nullptr)) != -1;) {
        std::string this_mode;
        switch (c) {
        case 'k':
            s.key_file = optarg;
            break;
        case 'f':
            s.flash = optarg;
            break;
        case 'n':
            s.trailer = false;
            break;
        case 'o':
            out = optarg;
            this_mode = "--out";
            break;
        case 'F':
            s.force = true;
            break;
        case 'v':
            s.mode = run_mode::verify;
            this_mode = "--verify";
            break;
        case 'O':
            s.mode = run_mode::open;
            out = optarg;
            this_mode = "--open";
            break;
        case 'S':
            s.sign_key = optarg;
            break;
        case 'P':
            s.pubkey = optarg;
            break;
        case 'h':
            usage(stdout);
            return 0;
        case 'V':
            std::printf("pkg-seal %s\n", PKG_SEAL_VERSION);
            return 0;
        case ':':
            return usage_error(std::string(argv[optind - 1]) + " needs an argument");
        default:
            return usage_error(std::string("unknown option ") + argv[optind - 1]);
        }
        if (!this_mode.empty()) {
            if (!mode_option.empty()) {
                std::string mistake = mode_option;
                mistake += " and ";
                mistake += this_mode;
                mistake += " do not go together";
                return usage_error(mistake);
            }
            mode_option = this_mode;
        }
    }
    if (argc - optind > 1) {
        std::string given;
        for (int i = optind; i < argc; i++)
            given += std::string(i > optind ? ", " : "") + argv[i];
        return usage_error("one STAGING_DIR at most, not " + std::to_string(argc - optind) + " (" +
                           given + ")");
    }
    if (argc == optind && s.flash == nullptr)
        return usage_error("nothing to work on: name a STAGING_DIR, --flash IMAGE, or both");
    if (s.force && s.mode != run_mode::seal)
        return usage_error("--force goes with sealing only, not with " + mode_option);
    // A manifest lives in the staging directory.
    if (s.sign_key != nullptr && s.mode != run_mode::seal)
        return usage_error("--sign goes with sealing only, not with " + mode_option);
    if (s.sign_key != nullptr && argc == optind)
        return usage_error("--sign needs a STAGING_DIR: the manifest is written into it");
    if (s.pubkey != nullptr && s.mode == run_mode::seal)
        return usage_error("--pubkey goes with --verify or --open only");
    if (s.pubkey != nullptr && argc == optind)
        return usage_error("--pubkey needs a STAGING_DIR: the manifest is read from it");
    if (out != nullptr && out[0] == '\0')
        return usage_error(mode_option + " needs a directory name, not an empty one");
    if (s.flash != nullptr && s.flash[0] == '\0')
        return usage_error("--flash needs a file name, not an empty one");
    if (out != nullptr)
        s.out = without_trailing_slashes(out);
    s.staging = optind < argc ? without_trailing_slashes(argv[optind]) : "";
    return -1;
}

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

// Gives a file made by pkg-seal the owner and permission bits of the one it
// stands for. The sealer may not give a file away; then it keeps it.
int copy_owner_and_mode(int fd, const std::string &name, const struct stat &from)
{
    if ((from.st_uid != geteuid() || from.st_gid != getegid()) &&
        fchown(fd, from.st_uid, from.st_gid) != 0) {
    }
    if (fchmod(fd, from.st_mode & 07777) != 0) {
        const int err = errno;
        report(name, err);
        return -1;
    }
    return 0;
}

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
};

std::string shown_dir(const std::string &where)
{
    return where.empty() ? "." : without_trailing_slashes(where);
}

int open_package(const settings &s, package &p)
{
    if (!s.staging.empty()) {
        p.root =
            unique_fd(open(s.staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (p.root.get() < 0 || fstat(p.root.get(), &p.root_status) != 0) {
            const int err = errno;
            report(s.staging, err);
            return -1;
        }
    }
    if (s.flash != nullptr) {
        const std::string flash = s.flash;
        const std::size_t slash = flash.rfind('/');
        p.image_where = slash == std::string::npos ? "" : flash.substr(0, slash + 1);
        p.image_file = flash.substr(slash == std::string::npos ? 0 : slash + 1);
        if (p.image_file.empty()) {
            note(flash, "not a file name");
            return -1;
        }
        p.image_dir =
            unique_fd(open(shown_dir(p.image_where).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (p.image_dir.get() < 0) {
            const int err = errno;
            report(flash, err);
            return -1;
        }
    }
    return 0;
}

// The absolute path of the flash image's directory, as the journal names
// it. Returns -1 after a report.
int image_path(const package &p, const std::string &shown, std::string &dir)
{
    char *real = realpath(shown_dir(p.image_where).c_str(), nullptr);
    if (real == nullptr) {
        const int err = errno;
        report(shown, err);
        return -1;
    }
    dir = real;
    std::free(real);
    return 0;
}

// Every name of pkg-seal's own in the tree, and beside the flash image.
int find_leftovers(package &p)
{
    if (p.image_dir.get() >= 0) {
        struct stat status;
        const bool is_root = p.root.get() >= 0 && fstat(p.image_dir.get(), &status) == 0 &&
                             same_file(status, p.root_status);
        std::vector<std::string> names;
        if (!is_root && list_names(p.image_dir.get(), shown_dir(p.image_where), names) != 0)
            return -1;
        for (const std::string &name : names)
            if (is_own_name(name))
                p.leftovers.push_back(p.image_where + name);
    }
    for (const std::string &path : p.leftovers) {
        const std::size_t slash = path.rfind('/');
        if (path.substr(slash == std::string::npos ? 0 : slash + 1) == journal_name)
            p.journal_left = true;
    }
    return 0;
}

// Why a leftover name is there, and what to do about it.
const char *leftover_cause(const std::string &path, bool journal_left)
{
    const std::size_t slash = path.rfind('/');
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    if (name == journal_name)
        return "the journal of a pkg-seal run killed while it replaced files: pkg-seal in place "
               "on this package undoes or finishes that run";
    if (journal_left)
        return "kept by a pkg-seal run killed while it replaced files (see its journal)";
    if (name.compare(0, 14, ".pkg-seal-new-") == 0)
        return "partial ciphertext left by an interrupted pkg-seal run, no file of the "
               "package: remove it";
    if (name.compare(0, sizeof manifest_temp_prefix - 1, manifest_temp_prefix) == 0)
        return "a manifest being written by an interrupted pkg-seal --sign, no file of the "
               "package: remove it";
    if (name.compare(0, 14, ".pkg-seal-old-") == 0)
        return "a second name of a file, left by an interrupted pkg-seal run: remove it";
    return "left by an interrupted pkg-seal run, no file of the package: remove it";
}

// Seal, --out and --open refuse a package with leftovers.
int refuse_leftovers(const package &p)
{
    if (p.leftovers.empty())
        return 0;
    for (const std::string &path : p.leftovers)
        note(path, leftover_cause(path, p.journal_left));
    std::fprintf(stderr, "pkg-seal: refused: the package holds what an interrupted pkg-seal "
                         "run left (above); nothing was changed\n");
    return -1;
}

// Seal, --out and --open refuse a package that the camera would leave
// partly sealed.
int refuse_over_limit(const package &p)
{
    if (p.over_limit.empty())
        return 0;
    for (const std::string &path : p.over_limit)
        note(path, path_limit_fault().c_str());
    std::fprintf(stderr, "pkg-seal: refused: the package holds a path longer than the camera "
                         "takes (above); nothing was changed\n");
    return -1;
}

// One file the camera decrypts.
struct target {
    std::string path; // as shown
    bool image;
    long entry;      // its tree entry; -1 for the image
    long first_link; // index of the target that is a hard link of the same file, or -1
};

std::string join(const std::string &dir, const std::string &rel)
{
    return dir + "/" + rel;
}

// The files the camera decrypts: the sealed entries of the tree, then the
// flash image.
std::vector<target> targets_of(const settings &s, const package &p)
{
    std::vector<target> targets;
    std::vector<long> target_of(p.entries.size(), -1);
    for (std::size_t i = 0; i < p.entries.size(); i++) {
        if (p.entries[i].kind != entry_kind::sealed)
            continue;
        target_of[i] = static_cast<long>(targets.size());
        const long first = p.entries[i].first_link;
        targets.push_back({join(s.staging, p.entries[i].rel), false, static_cast<long>(i),
                           first < 0 ? -1 : target_of[static_cast<std::size_t>(first)]});
    }
    if (s.flash != nullptr)
        targets.push_back({s.flash, true, -1, -1});
    return targets;
}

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

// Opens the file of t for reading. Returns -1 after a report.
int open_target(target_dirs &dirs, const target &t, struct stat &status)
{
    const int dir = dirs.of(t);
    if (dir < 0)
        return -1;
    return open_file_in(dir, dirs.name(t), dirs.listed(t), t.path, status);
}

// How the camera would fare with one target: diagnose on the opened file.
// Returns -1 after a reported failure to open or read it.
int diagnose_target(target_dirs &dirs, const target &t, const settings &s, const package_key &key,
                    verdict &found, std::string &cause)
{
    found = verdict::clean;
    cause.clear();
    struct stat status;
    const unique_fd fd(open_target(dirs, t, status));
    if (fd.get() < 0)
        return -1;
    return diagnose(fd.get(), t.path, status.st_size, t.image, s.trailer, key, found, cause);
}

// Whether every file to be sealed decrypts cleanly already: then the package
// has most likely been sealed before, and a second layer would leave the
// camera with ciphertext. Returns -1 after a reported failure.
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

// A name that nothing uses yet, for a file of pkg-seal's own.
std::string own_name(const char *what)
{
    static unsigned long counter = 0;
    return std::string(own_prefix) + what + "-" + std::to_string(getpid()) + "-" +
           std::to_string(counter++);
}

// Makes a hard link of existing in from_dir in dir, under a new name of its
// own, which it puts in made.
int link_own(int from_dir, const std::string &existing, int dir, const char *what,
             const std::string &shown, std::string &made)
{
    for (int tries = 0; tries < 100; tries++) {
        const std::string name = own_name(what);
        if (linkat(from_dir, existing.c_str(), dir, name.c_str(), 0) == 0) {
            made = name;
            return 0;
        }
        const int err = errno;
        if (err != EEXIST) {
            report(shown, err);
            return -1;
        }
    }
    report(shown, EEXIST);
    return -1;
}

// Creates a new file of pkg-seal's own in dir, for writing; its name in made.
int create_own(int dir, const char *what, const std::string &shown_dir_of, std::string &made)
{
    for (int tries = 0; tries < 100; tries++) {
        const std::string name = own_name(what);
        const int fd =
            openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            made = name;
            return fd;
        }
        const int err = errno;
        if (err != EEXIST) {
            report(shown_dir_of + name, err);
            return -1;
        }
    }
    report(shown_dir_of, EEXIST);
    return -1;
}

// What a copy does with the files the camera decrypts.
using transform_fn = int (*)(int in, const std::string &in_name, const struct stat &status,
                             bool image, const settings &s, int out, const std::string &out_name,
                             const package_key &key);

int seal_transform(int in, const std::string &in_name, const struct stat &status, bool image,
                   const settings &s, int out, const std::string &out_name, const package_key &key)
{
    if (status.st_size > largest_plaintext) {
        note(in_name, "too large: pkg-unpack takes files below 2 GiB");
        return -1;
    }
    return seal_stream(in, in_name, status.st_size, out, out_name, image && s.trailer, key);
}

int open_transform(int in, const std::string &in_name, const struct stat &status, bool image,
                   const settings &s, int out, const std::string &out_name, const package_key &key)
{
    std::string cause;
    verdict found = verdict::clean;
    if (diagnose(in, in_name, status.st_size, image, s.trailer, key, found, cause) != 0)
        return -1;
    // Decrypting cleanly a second time is what --verify suggests --open to
    // look into; a plaintext of whole blocks does so by chance.
    if (!cause.empty() && found != verdict::sealed_twice) {
        note(in_name, cause.c_str());
        return -1;
    }
    const off_t cipher_length = status.st_size - (image && s.trailer ? image_trailer_length : 0);
    return open_stream(in, in_name, cipher_length, out, out_name, key);
}

int copy_transform(int in, const std::string &in_name, const struct stat &status, bool,
                   const settings &, int out, const std::string &out_name, const package_key &)
{
    return copy_stream(in, in_name, status.st_size, out, out_name);
}

std::string dir_part(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// In place. Every file is sealed into a new file beside it first, and every
// original keeps a second name (a hard link) until all of them have been
// replaced, so that a failure or a signal at any point puts the package back
// as it was: a half-sealed package would be sealed twice by the next
// attempt. The journal names both for a run killed outright.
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

// Makes the file out_name in out_dir from name in in_dir through transform.
int make_file(int in_dir, const std::string &name, const struct stat *listed,
              const std::string &in_shown, int out_dir, const std::string &out_name,
              const std::string &out_shown, bool image, transform_fn transform, const settings &s,
              const package_key &key)
{
    struct stat status;
    const unique_fd in(open_file_in(in_dir, name, listed, in_shown, status));
    if (in.get() < 0)
        return -1;
    const unique_fd out(openat(out_dir, out_name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        const int err = errno;
        report(out_shown, err);
        return -1;
    }
    if (transform(in.get(), in_shown, status, image, s, out.get(), out_shown, key) != 0)
        return -1;
    return copy_owner_and_mode(out.get(), out_shown, status);
}

// The directories of the copy, below its setup directory, which is
// pkg-seal's own (mode 0700) while it is being made.
class copy_dirs {
  public:
    copy_dirs(int top, const std::string &shown) : top_(top), shown_(shown) {}
    int of(const std::string &rel)
    {
        if (fd_.get() < 0 || rel != rel_) {
            fd_ = unique_fd(
                open_dir_below(top_, rel, nullptr, rel.empty() ? shown_ : join(shown_, rel)));
            rel_ = rel;
        }
        return fd_.get();
    }

  private:
    int top_;
    std::string shown_;
    std::string rel_;
    unique_fd fd_;
};

// Makes the copy of one entry of the tree.
int make_entry(const package &p, std::size_t i, parent_dirs &from_dirs, copy_dirs &to_dirs,
               int copy_top, const std::string &copy_shown, transform_fn transform,
               const settings &s, const package_key &key)
{
    const tree_entry &e = p.entries[i];
    const std::string from = join(s.staging, e.rel);
    const std::string to_shown = join(copy_shown, e.rel);
    const int to = to_dirs.of(e.dir);
    if (to < 0)
        return -1;
    if (e.first_link >= 0) {
        const tree_entry &first = p.entries[static_cast<std::size_t>(e.first_link)];
        const unique_fd first_dir(open_dir_below(copy_top, first.dir, nullptr, copy_shown));
        if (first_dir.get() < 0 ||
            linkat(first_dir.get(), first.name.c_str(), to, e.name.c_str(), 0) != 0) {
            const int err = errno;
            report(to_shown, err);
            return -1;
        }
        return 0;
    }
    const int in_dir = e.kind == entry_kind::directory ? -1 : from_dirs.of(i);
    if (e.kind != entry_kind::directory && in_dir < 0)
        return -1;
    switch (e.kind) {
    case entry_kind::directory:
        // Its own mode once everything is in it, as it may forbid writing.
        if (mkdirat(to, e.name.c_str(), 0700) != 0) {
            const int err = errno;
            report(to_shown, err);
            return -1;
        }
        break;
    case entry_kind::sealed:
        return make_file(in_dir, e.name, &e.status, from, to, e.name, to_shown, false, transform, s,
                         key);
    case entry_kind::plain:
        return make_file(in_dir, e.name, &e.status, from, to, e.name, to_shown, false,
                         copy_transform, s, key);
    case entry_kind::symlink: {
        std::vector<char> target(static_cast<std::size_t>(e.status.st_size) + 1);
        const ssize_t n = readlinkat(in_dir, e.name.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
            const int err = n < 0 ? errno : ENAMETOOLONG;
            if (err == EINVAL)
                note(from, "changed while pkg-seal was at it: no longer a link");
            else
                report(from, err);
            return -1;
        }
        target[static_cast<std::size_t>(n)] = '\0';
        if (symlinkat(target.data(), to, e.name.c_str()) != 0) {
            const int err = errno;
            report(to_shown, err);
            return -1;
        }
        break;
    }
    case entry_kind::special:
        if (mknodat(to, e.name.c_str(), e.status.st_mode, e.status.st_rdev) != 0) {
            const int err = errno;
            report(to_shown, err);
            return -1;
        }
        break;
    }
    if ((e.status.st_uid != geteuid() || e.status.st_gid != getegid()) &&
        fchownat(to, e.name.c_str(), e.status.st_uid, e.status.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
    }
    // Made by pkg-seal in its own directory: not a link.
    if (e.kind == entry_kind::special &&
        fchmodat(to, e.name.c_str(), e.status.st_mode & 07777, 0) != 0) {
        const int err = errno;
        report(to_shown, err);
        return -1;
    }
    return 0;
}

// Whether name in dir is missing or an empty directory, which a finished
// copy can replace; reports otherwise. The copy's mode is its own, or the
// sealer's umask's, but never writable by others: whoever else can write
// into DIR could change the package before it is verified or shipped.
int usable_out(int dir, const std::string &name, const std::string &shown, mode_t *mode)
{
    struct stat status;
    if (fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        if (err != ENOENT) {
            report(shown, err);
            return -1;
        }
        const mode_t mask = umask(0);
        umask(mask);
        *mode = 0777 & ~mask & 0755;
        return 0;
    }
    std::vector<std::string> names;
    const unique_fd inner(S_ISDIR(status.st_mode) ? open_dir_below(dir, name, &status, shown) : -1);
    if (inner.get() < 0 || list_names(inner.get(), shown, names) != 0 || !names.empty()) {
        note(shown, "exists and is not an empty directory");
        return -1;
    }
    // The rename at the end replaces it with the copy.
    *mode = status.st_mode & 0755;
    return 0;
}

// --out and --open: the package copied into a new directory beside out, which
// becomes out only once it is complete.
int copy_package(const package &p, const settings &s, const package_key &key,
                 transform_fn transform, const char *verb, EVP_PKEY *signing_key)
{
    const std::string &out = s.out;
    const std::size_t slash = out.rfind('/');
    const std::string parent = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : out.substr(0, slash);
    const std::string name = out.substr(slash == std::string::npos ? 0 : slash + 1);
    if (name.empty() || name == "." || name == "..") {
        note(out, "not a name for a new directory");
        return status_failed;
    }
    const unique_fd parent_dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent_dir.get() < 0) {
        // Named by what was asked for: a missing parent is the usual cause.
        const int err = errno;
        report(out, err);
        return status_failed;
    }
    mode_t out_mode = 0;
    if (usable_out(parent_dir.get(), name, out, &out_mode) != 0)
        return status_failed;
    std::string temp;
    for (int tries = 0; tries < 100 && temp.empty(); tries++) {
        const std::string candidate = own_name("dir");
        if (mkdirat(parent_dir.get(), candidate.c_str(), 0700) == 0)
            temp = candidate;
        else if (errno != EEXIST)
            break;
    }
    if (temp.empty()) {
        const int err = errno;
        report(out, err);
        return status_failed;
    }
    const std::string temp_shown = join(parent, temp);
    auto fail = [&]() {
        remove_tree(parent_dir.get(), temp);
        return status_failed;
    };
    const unique_fd top(open_dir_below(parent_dir.get(), temp, nullptr, temp_shown));
    struct stat top_status;
    if (top.get() < 0 || fstat(top.get(), &top_status) != 0 || top_status.st_uid != geteuid()) {
        note(temp_shown, "changed while pkg-seal was at it");
        return fail();
    }
    const std::string staging_shown = join(temp_shown, staging_name);
    unique_fd staging_out;
    if (p.root.get() >= 0) {
        if (mkdirat(top.get(), staging_name, 0700) != 0) {
            const int err = errno;
            report(staging_shown, err);
            return fail();
        }
        staging_out = unique_fd(open_dir_below(top.get(), staging_name, nullptr, staging_shown));
        if (staging_out.get() < 0)
            return fail();
        parent_dirs from_dirs(p.root.get(), p.root_status, s.staging, p.entries);
        copy_dirs to_dirs(staging_out.get(), staging_shown);
        for (std::size_t i = 0; i < p.entries.size(); i++)
            if (interrupted() != 0 || make_entry(p, i, from_dirs, to_dirs, staging_out.get(),
                                                 staging_shown, transform, s, key) != 0)
                return fail();
    }
    if (s.flash != nullptr &&
        (interrupted() != 0 ||
         make_file(p.image_dir.get(), p.image_file, nullptr, s.flash, top.get(), image_name,
                   join(temp_shown, image_name), true, transform, s, key) != 0))
        return fail();

    // Directory modes last, deepest first: one may forbid writing into it.
    for (std::size_t i = p.entries.size(); i-- > 0;) {
        const tree_entry &e = p.entries[i];
        if (e.kind != entry_kind::directory)
            continue;
        const std::string path = join(staging_shown, e.rel);
        const unique_fd dir(open_dir_below(staging_out.get(), e.rel, nullptr, path));
        if (dir.get() < 0 || fchmod(dir.get(), e.status.st_mode & 07777) != 0) {
            const int err = errno;
            report(path, err);
            return fail();
        }
    }
    // Signed inside the new directory, before the staging directory gets a
    // mode that may forbid writing: an interrupted run leaves no copy at all.
    if (signing_key != nullptr && staging_out.get() >= 0) {
        image_place image;
        if (s.flash != nullptr)
            image = {top.get(), image_name, join(out, image_name)};
        if (interrupted() != 0 || sign_package(staging_out.get(), join(out, staging_name), image,
                                               s.trailer, key, signing_key) != 0)
            return fail();
    }
    if (staging_out.get() >= 0) {
        const struct stat &from = p.root_status;
        if ((from.st_uid != geteuid() || from.st_gid != getegid()) &&
            fchown(staging_out.get(), from.st_uid, from.st_gid) != 0) {
        }
        if (fchmod(staging_out.get(), from.st_mode & 07777) != 0) {
            const int err = errno;
            report(staging_shown, err);
            return fail();
        }
    }
    if (interrupted() != 0)
        return fail();
    if (fchmod(top.get(), out_mode) != 0 ||
        renameat(parent_dir.get(), temp.c_str(), parent_dir.get(), name.c_str()) != 0) {
        const int err = errno;
        report(out, err);
        return fail();
    }
    for (const tree_entry &e : p.entries)
        if (e.kind == entry_kind::sealed)
            std::printf("%s %s\n", verb, join(join(out, staging_name), e.rel).c_str());
    if (s.flash != nullptr)
        std::printf("%s %s\n", verb, join(out, image_name).c_str());
    return 0;
}

// Every file the camera would fail on, as --verify finds them: printed on
// standard output (--verify) or as notes (--open). Returns how many failed.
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

// --verify: every file the camera would decrypt, checked as it would be, and
// whatever an interrupted run left.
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

// --open: names every file that would fail, then makes nothing; else the
// copy.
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

// What --sign would refuse after sealing, refused before it: special files
// and more entries than a manifest holds.
int refuse_unsignable(const settings &s, const package &p)
{
    std::size_t faults = 0;
    for (const tree_entry &e : p.entries)
        if (e.kind == entry_kind::special) {
            note(join(s.staging, e.rel), "a FIFO, socket or device node: a signed package holds "
                                         "none");
            faults++;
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

// The flash image of the package as the signing code takes it.
image_place image_of(const settings &s, const package &p)
{
    image_place image;
    if (s.flash != nullptr)
        image = {p.image_dir.get(), p.image_file, s.flash};
    return image;
}

// The run itself, once the keys are read; main dies by a signal that stopped
// it. sealed_unsigned: the package was sealed in place, but not signed.
int run(const settings &s, const package_key &key, const std::string &fingerprint,
        EVP_PKEY *signing_key, bool &sealed_unsigned)
{
    package p;
    if (open_package(s, p) != 0)
        return status_failed;
    // A journal in the staging directory, or beside the flash image (of a
    // run on the image alone).
    if (s.mode == run_mode::seal && s.out.empty()) {
        struct stat image_dir_status;
        const bool image_apart =
            p.image_dir.get() >= 0 &&
            (p.root.get() < 0 || (fstat(p.image_dir.get(), &image_dir_status) == 0 &&
                                  !same_file(image_dir_status, p.root_status)));
        journal_entry image;
        if (p.image_dir.get() >= 0 && image_path(p, s.flash, image.dir) != 0)
            return status_failed;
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
                std::fprintf(stderr,
                             "pkg-seal: %s: sealed under key fingerprint %s, not this run's %s\n",
                             shown.c_str(), sealed_with.c_str(), fingerprint.c_str());
                return status_failed;
            }
        }
    }
    if (p.root.get() >= 0 && collect_tree(p.root.get(), s.staging, s.mode == run_mode::seal,
                                          p.entries, p.leftovers, p.over_limit) != 0)
        return status_failed;
    if (s.mode == run_mode::seal)
        leave_out_manifest(p.entries);
    for (std::string &rel : p.leftovers)
        rel = join(s.staging, rel);
    if (find_leftovers(p) != 0)
        return status_failed;
    if (s.flash == nullptr && s.mode != run_mode::open)
        std::fprintf(stderr, "pkg-seal: warning: no flash image (--flash IMAGE): on the camera "
                             "pkg-unpack then prints \"Open file fail /mnt/ramdisk/flash.bin "
                             "(2:No such file or directory)\", and the package's check will "
                             "likely fail\n");
    const std::vector<target> targets = targets_of(s, p);

    if (s.mode == run_mode::verify) {
        int result = verify(targets, s, p, key);
        if (s.pubkey == nullptr)
            std::printf("the signature was not checked (no --pubkey)\n");
        else if (check_signed_package(p.root.get(), s.staging, image_of(s, p), s.trailer, key,
                                      s.pubkey) != 0)
            result = status_failed;
        return result;
    }
    if (refuse_leftovers(p) != 0 || refuse_over_limit(p) != 0)
        return status_failed;
    if (s.mode == run_mode::open) {
        if (s.pubkey != nullptr && check_signed_package(p.root.get(), s.staging, image_of(s, p),
                                                        s.trailer, key, s.pubkey) != 0) {
            std::fprintf(stderr, "pkg-seal: not opened: the package is not as signed\n");
            return status_failed;
        }
        return open_package_copy(targets, s, p, key);
    }
    if (!s.force) {
        bool sealed = false;
        if (looks_sealed(s, p, targets, key, &sealed) != 0)
            return status_failed;
        if (sealed)
            return status_looks_sealed;
    }
    if (signing_key != nullptr && refuse_unsignable(s, p) != 0)
        return status_failed;
    if (!s.out.empty())
        return copy_package(p, s, key, seal_transform, "sealed", signing_key);
    const int sealed = seal_in_place(targets, s, p, key, fingerprint);
    if (sealed != 0 || p.root.get() < 0)
        return sealed;
    // The manifest is over the sealed package, so it comes after the journal
    // is gone; a run stopped here leaves the package sealed and unsigned.
    if (signing_key == nullptr) {
        drop_stale_manifest(p.root.get(), s.staging);
        return 0;
    }
    if (sign_package(p.root.get(), s.staging, image_of(s, p), s.trailer, key, signing_key) != 0) {
        sealed_unsigned = true;
        drop_stale_manifest(p.root.get(), s.staging);
        std::fprintf(stderr, "pkg-seal: %s is sealed but not signed\n", s.staging.c_str());
        return status_failed;
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    settings s;
    const int parsed = parse(argc, argv, s);
    if (parsed >= 0)
        return parsed;

    package_key key;
    if (read_key_file(s.key_file, key) != 0)
        return status_failed;
    const std::string fingerprint = key_fingerprint(key);
    std::fprintf(stderr, "pkg-seal: key fingerprint %s (%s)\n", fingerprint.c_str(), s.key_file);
    if (fingerprint == PKG_SEAL_DEVELOPMENT_FINGERPRINT)
        std::fprintf(stderr,
                     "pkg-seal: warning: %s holds the development key of the pkg-unpack "
                     "repository: for tests only, a package for cameras in the field needs the "
                     "production key\n",
                     s.key_file);
    // Loaded before anything is sealed, so that a key that cannot be used
    // changes nothing.
    pkey_ptr signing_key;
    if (s.sign_key != nullptr && !(signing_key = load_signing_key(s.sign_key)))
        return status_failed;
    if (catch_interruptions() != 0)
        return status_failed;

    bool sealed_unsigned = false;
    const int result = run(s, key, fingerprint, signing_key.get(), sealed_unsigned);
    if (interrupted() != 0) {
        if (sealed_unsigned)
            std::fprintf(stderr,
                         "pkg-seal: stopped by %s while signing: the package is sealed, and not "
                         "signed (pkg-seal --open gives its plaintext back, to seal again with "
                         "--sign)\n",
                         signal_name(interrupted()));
        else if (result == 0)
            std::fprintf(stderr, "pkg-seal: %s came when the work was done: it is complete\n",
                         signal_name(interrupted()));
        else
            std::fprintf(stderr,
                         "pkg-seal: stopped by %s: what it had changed is put back, what it had "
                         "made is removed\n",
                         signal_name(interrupted()));
        die_by_interruption();
    }
    return result;
}
