// pkg-seal: the producer's side of pkg-unpack. Seals an upgrade package:
// every staged file and the flash image become AES-256-CBC ciphertext under
// the package key, exactly as `openssl enc -aes-256-cbc -K -iv` writes it;
// checks a sealed package the way the camera will decrypt it; opens one for
// inspection. A host tool; it never goes onto a camera.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "package/handles.hpp"
#include "seal_cipher.hpp"
#include "seal_key.hpp"
#include "seal_sign.hpp"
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
    const char *out = nullptr;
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
        "already decrypts cleanly under the key is refused as sealed already.\n"
        "\n"
        "  --key FILE    key file: key=<64 hex digits>, iv=<32 hex digits>, # comments\n"
        "                (default %s)\n"
        "  --flash IMAGE the flash image\n"
        "  --no-trailer  no image trailer, for cameras with the package verifier\n"
        "  --out DIR     seal into DIR (new or empty): DIR/setup, DIR/flash.bin;\n"
        "                the package itself is not changed\n"
        "  --force       seal even a package that looks sealed already\n"
        "  --verify      change nothing; name every file the camera would fail on, and\n"
        "                why; exit status 1 if there is one\n"
        "  --open DIR    decrypt a copy of a sealed package into DIR (new or empty):\n"
        "                DIR/setup, DIR/flash.bin without its trailer\n"
        "  --sign KEY    sign the sealed package: a manifest of every entry, signed\n"
        "                with the EC P-256 private KEY (a PEM file, or a pkcs11: URI\n"
        "                where a provider takes one), sealed into STAGING_DIR/.pkg-manifest\n"
        "  --pubkey KEYS with --verify or --open: check the manifest's signature\n"
        "                against the public keys in the PEM file KEYS, and every\n"
        "                entry against the manifest\n"
        "  --help        this text\n"
        "\n"
        "Exit status: 0 done; 1 failed, nothing changed (--verify: a file would fail);\n"
        "2 usage; 3 refused, the package looks sealed already.\n",
        PKG_SEAL_DEFAULT_KEY);
}

int parse(int argc, char *argv[], settings &s)
{
    static const option options[] = {{"key", required_argument, nullptr, 'k'},
                                     {"flash", required_argument, nullptr, 'f'},
                                     {"no-trailer", no_argument, nullptr, 'n'},
                                     {"out", required_argument, nullptr, 'o'},
                                     {"force", no_argument, nullptr, 'F'},
                                     {"verify", no_argument, nullptr, 'v'},
                                     {"open", required_argument, nullptr, 'O'},
                                     {"help", no_argument, nullptr, 'h'},
                                     {"sign", required_argument, nullptr, 'S'},
                                     {"pubkey", required_argument, nullptr, 'P'},
                                     {nullptr, 0, nullptr, 0}};
    int modes = 0;
    for (int c; (c = getopt_long(argc, argv, "h", options, nullptr)) != -1;) {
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
            s.out = optarg;
            modes++;
            break;
        case 'F':
            s.force = true;
            break;
        case 'v':
            s.mode = run_mode::verify;
            modes++;
            break;
        case 'O':
            s.mode = run_mode::open;
            s.out = optarg;
            modes++;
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
        default:
            usage(stderr);
            return status_usage;
        }
    }
    if (argc - optind > 1 || (argc == optind && s.flash == nullptr) || modes > 1 ||
        (s.force && s.mode != run_mode::seal) || (s.out != nullptr && s.out[0] == '\0') ||
        // A manifest lives in the staging directory.
        (s.sign_key != nullptr && (s.mode != run_mode::seal || argc == optind)) ||
        (s.pubkey != nullptr && (s.mode == run_mode::seal || argc == optind))) {
        usage(stderr);
        return status_usage;
    }
    s.staging = optind < argc ? argv[optind] : "";
    while (s.staging.size() > 1 && s.staging.back() == '/')
        s.staging.pop_back();
    return -1;
}

// Opens a regular file of the package for reading, without following a link.
int open_input(const std::string &path, struct stat &status)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        report(path, err);
        return -1;
    }
    if (fstat(fd, &status) != 0) {
        const int err = errno;
        close(fd);
        report(path, err);
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        close(fd);
        note(path, "not a regular file");
        return -1;
    }
    return fd;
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

// One file of the package, by path, and whether it is the flash image.
struct target {
    std::string path;
    bool image;
    long first_link; // index of the target that is a hard link of the same file, or -1
};

std::string join(const std::string &dir, const std::string &rel)
{
    return dir + "/" + rel;
}

// The files the camera decrypts: the sealed entries of the tree, then the
// flash image.
std::vector<target> targets_of(const settings &s, const std::vector<tree_entry> &entries)
{
    std::vector<target> targets;
    std::vector<long> target_of(entries.size(), -1);
    for (std::size_t i = 0; i < entries.size(); i++) {
        if (entries[i].kind != entry_kind::sealed)
            continue;
        target_of[i] = static_cast<long>(targets.size());
        const long first = entries[i].first_link;
        targets.push_back(
            {join(s.staging, entries[i].rel), false, first < 0 ? -1 : target_of[first]});
    }
    if (s.flash != nullptr)
        targets.push_back({s.flash, true, -1});
    return targets;
}

// How the camera would fare with one target: diagnose on the opened file.
// Returns -1 after a reported failure to open or read it.
int diagnose_target(const target &t, const settings &s, const package_key &key, verdict &found,
                    std::string &cause)
{
    found = verdict::clean;
    cause.clear();
    struct stat status;
    const unique_fd fd(open_input(t.path, status));
    if (fd.get() < 0)
        return -1;
    return diagnose(fd.get(), t.path, status.st_size, t.image, s.trailer, key, found, cause);
}

// Whether every file to be sealed decrypts cleanly already: then the package
// has most likely been sealed before, and a second layer would leave the
// camera with ciphertext. Returns -1 after a reported failure.
int looks_sealed(const settings &s, const std::vector<target> &targets, const package_key &key,
                 bool *sealed)
{
    *sealed = false;
    std::size_t count = 0;
    for (const target &t : targets) {
        if (t.first_link >= 0)
            continue;
        count++;
        verdict found = verdict::clean;
        std::string cause;
        if (diagnose_target(t, s, key, found, cause) != 0)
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

// A name beside path that nothing uses yet, for a file of pkg-seal's own.
std::string name_beside(const std::string &path, const char *what)
{
    static unsigned long counter = 0;
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    return dir + ".pkg-seal-" + what + "-" + std::to_string(getpid()) + "-" +
           std::to_string(counter++);
}

// Makes a hard link of existing beside path, under a new name of its own.
int link_beside(const std::string &existing, const std::string &path, const char *what,
                std::string &made)
{
    for (int tries = 0; tries < 100; tries++) {
        const std::string name = name_beside(path, what);
        if (link(existing.c_str(), name.c_str()) == 0) {
            made = name;
            return 0;
        }
        const int err = errno;
        if (err != EEXIST) {
            report(existing, err);
            return -1;
        }
    }
    report(path, EEXIST);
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

// Writes the ciphertext of path to a new file beside it, with path's owner
// and permission bits, and names it in temp.
int seal_to_temp(const std::string &path, bool image, const settings &s, const package_key &key,
                 std::string &temp)
{
    struct stat status;
    const unique_fd in(open_input(path, status));
    if (in.get() < 0)
        return -1;
    int fd = -1;
    std::string name;
    for (int tries = 0; tries < 100 && fd < 0; tries++) {
        name = name_beside(path, "new");
        fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        const int err = errno;
        report(name, err);
        return -1;
    }
    const unique_fd out(fd);
    if (seal_transform(in.get(), path, status, image, s, out.get(), name, key) != 0 ||
        copy_owner_and_mode(out.get(), name, status) != 0) {
        unlink(name.c_str());
        return -1;
    }
    temp = name;
    return 0;
}

// In place. Every file is sealed into a new file beside it first, and every
// original keeps a second name (a hard link) until all of them have been
// replaced, so that a failure at any point puts the package back as it was:
// a half-sealed package would be sealed twice by the next attempt.
int seal_in_place(const std::vector<target> &targets, const settings &s, const package_key &key)
{
    struct step {
        std::string temp;   // the ciphertext, to be renamed over the path
        std::string backup; // the original, under a second name
        bool replaced = false;
    };
    std::vector<step> steps(targets.size());
    auto discard = [&]() {
        for (const step &st : steps) {
            if (!st.replaced && !st.temp.empty())
                unlink(st.temp.c_str());
            if (!st.replaced && !st.backup.empty())
                unlink(st.backup.c_str());
        }
        return status_failed;
    };
    for (std::size_t i = 0; i < targets.size(); i++) {
        const target &t = targets[i];
        const int ok = t.first_link < 0
                           ? seal_to_temp(t.path, t.image, s, key, steps[i].temp)
                           : link_beside(steps[t.first_link].temp, t.path, "new", steps[i].temp);
        if (ok != 0)
            return discard();
    }
    for (std::size_t i = 0; i < targets.size(); i++)
        if (link_beside(targets[i].path, targets[i].path, "old", steps[i].backup) != 0)
            return discard();

    for (std::size_t i = 0; i < targets.size(); i++) {
        if (rename(steps[i].temp.c_str(), targets[i].path.c_str()) == 0) {
            steps[i].replaced = true;
            continue;
        }
        const int err = errno;
        report(targets[i].path, err);
        bool all_back = true;
        for (std::size_t j = i; j-- > 0;) {
            if (rename(steps[j].backup.c_str(), targets[j].path.c_str()) == 0) {
                steps[j].replaced = false;
                steps[j].temp.clear();
                steps[j].backup.clear();
                continue;
            }
            const int back_err = errno;
            report(targets[j].path, back_err);
            std::fprintf(stderr, "pkg-seal: %s is sealed; its original is kept as %s\n",
                         targets[j].path.c_str(), steps[j].backup.c_str());
            all_back = false;
        }
        discard();
        if (all_back)
            std::fprintf(stderr, "pkg-seal: every file was put back: nothing was changed\n");
        return status_failed;
    }

    int result = 0;
    for (std::size_t i = 0; i < targets.size(); i++) {
        if (unlink(steps[i].backup.c_str()) != 0) {
            const int err = errno;
            report(steps[i].backup, err);
            std::fprintf(stderr, "pkg-seal: %s: a plaintext copy of %s, left in the package\n",
                         steps[i].backup.c_str(), targets[i].path.c_str());
            result = status_failed;
        }
    }
    for (const target &t : targets)
        std::printf("sealed %s\n", t.path.c_str());
    return result;
}

// Makes out_name a new file from in_name through transform.
int make_file(const std::string &in_name, const std::string &out_name, bool image,
              transform_fn transform, const settings &s, const package_key &key)
{
    struct stat status;
    const unique_fd in(open_input(in_name, status));
    if (in.get() < 0)
        return -1;
    const int fd =
        open(out_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        report(out_name, err);
        return -1;
    }
    const unique_fd out(fd);
    if (transform(in.get(), in_name, status, image, s, out.get(), out_name, key) != 0)
        return -1;
    return copy_owner_and_mode(out.get(), out_name, status);
}

// Makes the copy of one entry of the tree below out.
int make_entry(const std::vector<tree_entry> &entries, std::size_t i, const std::string &out,
               transform_fn transform, const settings &s, const package_key &key)
{
    const tree_entry &e = entries[i];
    const std::string from = join(s.staging, e.rel);
    const std::string to = join(out, e.rel);
    if (e.first_link >= 0) {
        if (link(join(out, entries[e.first_link].rel).c_str(), to.c_str()) != 0) {
            const int err = errno;
            report(to, err);
            return -1;
        }
        return 0;
    }
    switch (e.kind) {
    case entry_kind::directory:
        // Its own mode once everything is in it, as it may forbid writing.
        if (mkdir(to.c_str(), 0700) != 0) {
            const int err = errno;
            report(to, err);
            return -1;
        }
        break;
    case entry_kind::sealed:
        return make_file(from, to, false, transform, s, key);
    case entry_kind::plain:
        return make_file(from, to, false, copy_transform, s, key);
    case entry_kind::symlink: {
        std::vector<char> target(static_cast<std::size_t>(e.status.st_size) + 1);
        const ssize_t n = readlink(from.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
            const int err = n < 0 ? errno : ENAMETOOLONG;
            report(from, err);
            return -1;
        }
        target[static_cast<std::size_t>(n)] = '\0';
        if (symlink(target.data(), to.c_str()) != 0) {
            const int err = errno;
            report(to, err);
            return -1;
        }
        break;
    }
    case entry_kind::special:
        if (mknod(to.c_str(), e.status.st_mode, e.status.st_rdev) != 0) {
            const int err = errno;
            report(to, err);
            return -1;
        }
        break;
    }
    if ((e.status.st_uid != geteuid() || e.status.st_gid != getegid()) &&
        lchown(to.c_str(), e.status.st_uid, e.status.st_gid) != 0) {
    }
    if (e.kind == entry_kind::special && chmod(to.c_str(), e.status.st_mode & 07777) != 0) {
        const int err = errno;
        report(to, err);
        return -1;
    }
    return 0;
}

// Whether dir is missing or an empty directory, which a finished copy can
// replace; reports otherwise.
int usable_out(const std::string &dir, mode_t *mode)
{
    struct stat status;
    if (lstat(dir.c_str(), &status) != 0) {
        const int err = errno;
        if (err != ENOENT) {
            report(dir, err);
            return -1;
        }
        const mode_t mask = umask(0);
        umask(mask);
        *mode = 0777 & ~mask;
        return 0;
    }
    std::vector<std::string> names;
    if (!S_ISDIR(status.st_mode) || list_names(dir, names) != 0 || !names.empty()) {
        note(dir, "exists and is not an empty directory");
        return -1;
    }
    // The rename at the end replaces it; the copy takes its mode.
    *mode = status.st_mode & 07777;
    return 0;
}

// --out and --open: the package copied into a new directory beside out, which
// becomes out only once it is complete.
int copy_package(const std::vector<tree_entry> &entries, const settings &s, const package_key &key,
                 transform_fn transform, const char *verb)
{
    const std::string out = s.out;
    mode_t out_mode = 0;
    if (usable_out(out, &out_mode) != 0)
        return status_failed;
    std::string temp = name_beside(out, "dir") + "-XXXXXX";
    if (mkdtemp(&temp[0]) == nullptr) {
        // Named by what was asked for: a missing parent is the usual cause.
        const int err = errno;
        report(out, err);
        return status_failed;
    }
    auto fail = [&temp]() {
        remove_tree(temp);
        return status_failed;
    };
    const std::string staging_out = join(temp, staging_name);
    if (!s.staging.empty()) {
        if (mkdir(staging_out.c_str(), 0700) != 0) {
            const int err = errno;
            report(staging_out, err);
            return fail();
        }
        for (std::size_t i = 0; i < entries.size(); i++)
            if (make_entry(entries, i, staging_out, transform, s, key) != 0)
                return fail();
    }
    if (s.flash != nullptr &&
        make_file(s.flash, join(temp, image_name), true, transform, s, key) != 0)
        return fail();

    // Directory modes last, deepest first: one may forbid writing into it.
    for (std::size_t i = entries.size(); i-- > 0;) {
        const tree_entry &e = entries[i];
        if (e.kind != entry_kind::directory)
            continue;
        const std::string path = join(staging_out, e.rel);
        if (chmod(path.c_str(), e.status.st_mode & 07777) != 0) {
            const int err = errno;
            report(path, err);
            return fail();
        }
    }
    struct stat top;
    if (!s.staging.empty() && lstat(s.staging.c_str(), &top) == 0) {
        if ((top.st_uid != geteuid() || top.st_gid != getegid()) &&
            lchown(staging_out.c_str(), top.st_uid, top.st_gid) != 0) {
        }
        if (chmod(staging_out.c_str(), top.st_mode & 07777) != 0) {
            const int err = errno;
            report(staging_out, err);
            return fail();
        }
    }
    if (chmod(temp.c_str(), out_mode) != 0 || rename(temp.c_str(), out.c_str()) != 0) {
        const int err = errno;
        report(out, err);
        return fail();
    }
    for (const tree_entry &e : entries)
        if (e.kind == entry_kind::sealed)
            std::printf("%s %s\n", verb, join(join(out, staging_name), e.rel).c_str());
    if (s.flash != nullptr)
        std::printf("%s %s\n", verb, join(out, image_name).c_str());
    return 0;
}

// --verify: every file the camera would decrypt, checked as it would be.
int verify(const std::vector<target> &targets, const settings &s, const package_key &key)
{
    std::size_t failing = 0;
    std::size_t count = 0;
    std::size_t unknown_key = 0;
    for (const target &t : targets) {
        if (t.first_link >= 0)
            continue;
        count++;
        verdict found = verdict::clean;
        std::string cause;
        if (diagnose_target(t, s, key, found, cause) != 0)
            cause = "cannot be read (above)";
        if (found == verdict::unknown_key)
            unknown_key++;
        if (!cause.empty()) {
            std::printf("%s: %s\n", t.path.c_str(), cause.c_str());
            failing++;
        }
    }
    // One file alone cannot tell a wrong key from plaintext; a whole package
    // of whole blocks, none of which decrypts, can.
    if (unknown_key > 1 && unknown_key == count)
        std::printf("every file is whole blocks and none decrypts: most likely sealed with "
                    "another key (compare the key fingerprints)\n");
    std::printf("%zu of %zu files would fail\n", failing, count);
    return failing == 0 ? 0 : status_failed;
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

    // Signing: the key is loaded before anything is sealed.
    pkey_ptr signing_key;
    if (s.sign_key != nullptr && !(signing_key = load_signing_key(s.sign_key)))
        return status_failed;

    std::vector<tree_entry> entries;
    if (!s.staging.empty() && collect_tree(s.staging, entries) != 0)
        return status_failed;
    if (s.mode == run_mode::seal)
        leave_out_manifest(entries);
    const std::vector<target> targets = targets_of(s, entries);

    if (s.mode == run_mode::verify) {
        int result = verify(targets, s, key);
        if (s.pubkey == nullptr)
            std::printf("the signature was not checked (no --pubkey)\n");
        else if (check_signed_package(s.staging, s.flash, s.trailer, key, s.pubkey) != 0)
            result = status_failed;
        return result;
    }
    if (s.mode == run_mode::open) {
        if (s.pubkey != nullptr &&
            check_signed_package(s.staging, s.flash, s.trailer, key, s.pubkey) != 0) {
            std::fprintf(stderr, "pkg-seal: not opened: the package is not as signed\n");
            return status_failed;
        }
        return copy_package(entries, s, key, open_transform, "opened");
    }
    if (!s.force) {
        bool sealed = false;
        if (looks_sealed(s, targets, key, &sealed) != 0)
            return status_failed;
        if (sealed)
            return status_looks_sealed;
    }
    const int sealed = s.out != nullptr ? copy_package(entries, s, key, seal_transform, "sealed")
                                        : seal_in_place(targets, s, key);
    if (sealed != 0 || s.staging.empty())
        return sealed;
    // After sealing: the manifest is over the sealed package.
    const std::string staging = s.out != nullptr ? join(s.out, staging_name) : s.staging;
    const std::string image = s.out != nullptr ? join(s.out, image_name) : std::string();
    const char *image_path = s.flash == nullptr ? nullptr
                             : s.out != nullptr ? image.c_str()
                                                : s.flash;
    if (signing_key) {
        if (sign_package(staging, image_path, s.trailer, key, signing_key.get()) != 0) {
            std::fprintf(stderr, "pkg-seal: %s is sealed but not signed\n", staging.c_str());
            return status_failed;
        }
    } else if (s.out == nullptr) {
        drop_stale_manifest(s.staging);
    }
    return 0;
}
