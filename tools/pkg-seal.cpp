// pkg-seal: the producer's side of pkg-unpack. Seals an upgrade package in
// place: every staged file and the flash image become AES-256-CBC ciphertext
// under the package key, exactly as `openssl enc -aes-256-cbc -K -iv` writes
// it. A host tool; it never goes onto a camera.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "package/handles.hpp"

namespace {

constexpr int key_length = 32;
constexpr int iv_length = 16;
constexpr int block_length = 16;
// Never read by the camera; pkg-unpack only drops it.
constexpr int image_trailer_length = 8;
constexpr unsigned char image_trailer[image_trailer_length] = {};
// pkg-unpack holds a file's length, padding and trailer included, in an int.
constexpr off_t largest_plaintext = off_t{INT_MAX} - block_length - image_trailer_length;
constexpr std::size_t largest_key_file = 65536;

struct package_key {
    unsigned char key[key_length];
    unsigned char iv[iv_length];
    ~package_key() { OPENSSL_cleanse(this, sizeof *this); }
};

void report(const std::string &what, int err)
{
    std::fprintf(stderr, "pkg-seal: %s: %s\n", what.c_str(), std::strerror(err));
}

void note(const std::string &what, const char *text)
{
    std::fprintf(stderr, "pkg-seal: %s: %s\n", what.c_str(), text);
}

void usage(FILE *to)
{
    std::fprintf(to,
                 "usage: pkg-seal [--key FILE] [--no-trailer] [--flash IMAGE] [STAGING_DIR]\n"
                 "\n"
                 "Seals an upgrade package for pkg-unpack, in place: encrypts every regular\n"
                 "file below STAGING_DIR except \"install\" and \"release-list\" at its top,\n"
                 "and the flash IMAGE with the 8-byte image trailer appended. Symbolic links\n"
                 "and special files are left as they are. Permission bits are\n"
                 "kept. Nothing is changed unless every file could be sealed.\n"
                 "\n"
                 "  --key FILE    key file: key=<64 hex digits>, iv=<32 hex digits>, # comments\n"
                 "                (default %s)\n"
                 "  --flash IMAGE the flash image to seal\n"
                 "  --no-trailer  no image trailer, for cameras with the package verifier\n"
                 "  --help        this text\n",
                 PKG_SEAL_DEFAULT_KEY);
}

bool parse_hex(const std::string &text, unsigned char *out, std::size_t bytes)
{
    auto digit = [](char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; };
    if (text.size() != 2 * bytes || text.find_first_not_of("0123456789abcdef") != std::string::npos)
        return false;
    for (std::size_t i = 0; i < bytes; i++)
        out[i] = static_cast<unsigned char>(digit(text[2 * i]) << 4 | digit(text[2 * i + 1]));
    return true;
}

// The same rules as the build's key file reader (cmake/KeyFile.cmake).
int read_key_file(const char *path, package_key &out)
{
    file_ptr file(std::fopen(path, "re"));
    if (!file) {
        const int err = errno;
        report(path, err);
        return -1;
    }
    std::string text;
    char chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0 &&
           text.size() <= largest_key_file)
        text.append(chunk, got);
    const int err = std::ferror(file.get()) ? errno : 0;
    OPENSSL_cleanse(chunk, sizeof chunk);
    if (err != 0) {
        report(path, err);
        return -1;
    }
    if (text.size() > largest_key_file) {
        note(path, "too large for a key file");
        return -1;
    }

    bool have_key = false;
    bool have_iv = false;
    int line_number = 0;
    int result = 0;
    for (std::size_t start = 0; start < text.size() && result == 0; line_number++) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        if (!have_key && line.compare(0, 4, "key=") == 0 &&
            parse_hex(line.substr(4), out.key, key_length))
            have_key = true;
        else if (!have_iv && line.compare(0, 3, "iv=") == 0 &&
                 parse_hex(line.substr(3), out.iv, iv_length))
            have_iv = true;
        else {
            std::fprintf(stderr,
                         "pkg-seal: %s:%d: want key=<64 lowercase hex digits>, "
                         "iv=<32 lowercase hex digits> or a # comment\n",
                         path, line_number + 1);
            result = -1;
        }
    }
    OPENSSL_cleanse(&text[0], text.size());
    if (result == 0 && !(have_key && have_iv)) {
        note(path, have_key ? "no iv= line" : "no key= line");
        result = -1;
    }
    return result;
}

// Collects the regular files below dir without following any link; entries
// left as they are get a note.
int collect(const std::string &dir, bool top, std::vector<std::string> &files)
{
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        report(dir, err);
        return -1;
    }
    dir_ptr stream(fdopendir(fd));
    if (!stream) {
        const int err = errno;
        close(fd);
        report(dir, err);
        return -1;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent *entry = readdir(stream.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && !(top && (name == "install" || name == "release-list")))
            names.push_back(name);
        errno = 0;
    }
    if (errno != 0) {
        const int err = errno;
        report(dir, err);
        return -1;
    }
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::string path = dir;
        path += '/';
        path += name;
        struct stat status;
        if (lstat(path.c_str(), &status) != 0) {
            const int err = errno;
            report(path, err);
            return -1;
        }
        if (S_ISDIR(status.st_mode)) {
            if (collect(path, false, files) != 0)
                return -1;
        } else if (S_ISLNK(status.st_mode))
            note(path, "symbolic link, left as it is");
        else if (!S_ISREG(status.st_mode))
            note(path, "not a regular file, left as it is");
        else
            files.push_back(path);
    }
    return 0;
}

// A stream on fd, a descriptor just opened on what; closes fd and reports
// when there is none.
file_ptr stream_on(int fd, const char *mode, const std::string &what)
{
    if (fd < 0) {
        const int err = errno;
        report(what, err);
        return nullptr;
    }
    FILE *f = fdopen(fd, mode);
    if (f == nullptr) {
        const int err = errno;
        close(fd);
        report(what, err);
    }
    return file_ptr(f);
}

// Writes the ciphertext of path (and the trailer) to a new temporary file
// beside it, with path's permission bits, and names it in temp.
int seal_to_temp(const std::string &path, bool trailer, const package_key &key, std::string &temp)
{
    file_ptr in =
        stream_on(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC), "r", path);
    if (!in)
        return -1;
    struct stat status;
    if (fstat(fileno(in.get()), &status) != 0) {
        const int err = errno;
        report(path, err);
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        note(path, "not a regular file");
        return -1;
    }
    if (status.st_size > largest_plaintext) {
        note(path, "too large: pkg-unpack takes files below 2 GiB");
        return -1;
    }

    const std::size_t slash = path.rfind('/');
    std::string name = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                       ".pkg-seal-XXXXXX";
    const int out_fd = mkostemp(&name[0], O_CLOEXEC);
    file_ptr out = stream_on(out_fd, "w", name);
    if (!out) {
        if (out_fd >= 0)
            unlink(name.c_str());
        return -1;
    }
    // what is null where the crypto library has already reported.
    auto fail = [&](const std::string *what, int err) {
        if (what != nullptr)
            report(*what, err);
        out.reset();
        unlink(name.c_str());
        return -1;
    };

    cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.key, key.iv) != 1) {
        ERR_print_errors_fp(stderr);
        return fail(nullptr, 0);
    }
    unsigned char plain[65536];
    unsigned char cipher[sizeof plain + block_length];
    int cipher_count = 0;
    for (;;) {
        const std::size_t got = std::fread(plain, 1, sizeof plain, in.get());
        if (got == 0 && std::ferror(in.get())) {
            const int err = errno;
            return fail(&path, err);
        }
        const bool last = got == 0;
        const int ok = last ? EVP_EncryptFinal_ex(ctx.get(), cipher, &cipher_count)
                            : EVP_EncryptUpdate(ctx.get(), cipher, &cipher_count, plain,
                                                static_cast<int>(got));
        if (ok != 1) {
            ERR_print_errors_fp(stderr);
            return fail(nullptr, 0);
        }
        if (std::fwrite(cipher, 1, cipher_count, out.get()) !=
            static_cast<std::size_t>(cipher_count)) {
            const int err = errno;
            return fail(&name, err);
        }
        if (last)
            break;
    }
    OPENSSL_cleanse(plain, sizeof plain);
    if ((trailer &&
         std::fwrite(image_trailer, 1, sizeof image_trailer, out.get()) != sizeof image_trailer) ||
        std::fflush(out.get()) != 0) {
        const int err = errno;
        return fail(&name, err);
    }
    // The sealer may not give a file away; then it keeps it.
    if ((status.st_uid != geteuid() || status.st_gid != getegid()) &&
        fchown(out_fd, status.st_uid, status.st_gid) != 0) {
    }
    if (fchmod(out_fd, status.st_mode & 07777) != 0) {
        const int err = errno;
        return fail(&name, err);
    }
    temp = name;
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    const char *key_file = PKG_SEAL_DEFAULT_KEY;
    const char *flash = nullptr;
    bool trailer = true;
    static const option options[] = {{"key", required_argument, nullptr, 'k'},
                                     {"flash", required_argument, nullptr, 'f'},
                                     {"no-trailer", no_argument, nullptr, 'n'},
                                     {"help", no_argument, nullptr, 'h'},
                                     {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "h", options, nullptr)) != -1;) {
        switch (c) {
        case 'k':
            key_file = optarg;
            break;
        case 'f':
            flash = optarg;
            break;
        case 'n':
            trailer = false;
            break;
        case 'h':
            usage(stdout);
            return 0;
        default:
            usage(stderr);
            return 2;
        }
    }
    if (argc - optind > 1 || (argc == optind && flash == nullptr)) {
        usage(stderr);
        return 2;
    }
    std::string staging = optind < argc ? argv[optind] : "";
    while (staging.size() > 1 && staging.back() == '/')
        staging.pop_back();

    package_key key;
    if (read_key_file(key_file, key) != 0)
        return 1;

    std::vector<std::string> files;
    if (!staging.empty() && collect(staging, true, files) != 0)
        return 1;

    struct sealed_file {
        std::string path;
        std::string temp;
    };
    std::vector<sealed_file> sealed;
    auto discard = [&sealed]() {
        for (const sealed_file &s : sealed)
            unlink(s.temp.c_str());
        return 1;
    };
    // Every file is sealed aside first, so that a failure leaves the package
    // as it was: sealing twice would make it unreadable on the camera.
    for (const std::string &path : files) {
        std::string temp;
        if (seal_to_temp(path, false, key, temp) != 0)
            return discard();
        sealed.push_back({path, temp});
    }
    if (flash != nullptr) {
        std::string temp;
        if (seal_to_temp(flash, trailer, key, temp) != 0)
            return discard();
        sealed.push_back({flash, temp});
    }

    for (std::size_t i = 0; i < sealed.size(); i++) {
        if (rename(sealed[i].temp.c_str(), sealed[i].path.c_str()) != 0) {
            const int err = errno;
            report(sealed[i].path, err);
            std::fprintf(stderr, "pkg-seal: %zu of %zu files were sealed before this failure\n", i,
                         sealed.size());
            sealed.erase(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(i));
            return discard();
        }
        std::printf("sealed %s\n", sealed[i].path.c_str());
    }
    return 0;
}
