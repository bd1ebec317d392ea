// libFuzzer target over decrypt_file_in_place.
//
// Input: byte 0 picks the case and the file's permission bits, the rest is
// the file. Cases: a staged file in a scratch directory; the flash image with
// the package verifier present; the flash image without it. The flash cases
// need the camera's fixed paths and run only inside tests/sandbox.sh;
// elsewhere they fall back to the staged-file case.
//
// Checked after every call, against a decryption of our own with the key
// read from the key file: the file still exists with its permission bits and
// is either byte-identical to before (result -1) or exactly the plaintext
// (result 0), and a ciphertext that decrypts is never refused.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

#include "base/fd.hpp"
#include "base/io.hpp"
#include "decrypt/package.hpp"
#include "format/camera.hpp"
#include "format/key_file.hpp"
#include "state/records.hpp"
#include "state/state_dir.hpp"

namespace {

constexpr std::size_t input_cap = 1 << 20;
constexpr std::size_t trailer_length = image_trailer_length;
constexpr const char staged_name[] = "staged";

using bytes = std::vector<unsigned char>;

unsigned char expected_key[sealed_key_length];
unsigned char expected_iv[sealed_iv_length];
std::string scratch_dir;
std::string staged_path;
std::string records_dir;
// The run's pieces the decryption uses, for every input alike.
records fuzz_records;
run_tallies fuzz_tallies;
walked_inodes fuzz_walked;
bool sandboxed = false;
int report_fd = 2;

// Reports on the descriptor libFuzzer keeps for itself, since the target's
// own stdout and stderr are usually closed (-close_fd_mask=3), then aborts so
// that libFuzzer saves the input.
[[noreturn]] void violated(const char *what, int variant, std::size_t length)
{
    char line[256];
    const int n = std::snprintf(line, sizeof line, "decrypt_fuzz: %s (case %d, %zu bytes)\n", what,
                                variant, length);
    if (n > 0 && write(report_fd, line, static_cast<std::size_t>(n)) < 0) {
        // Nothing left to report on.
    }
    std::abort();
}

// The key and IV straight from the key file, not through the program's
// position tables.
bool read_key_file(const char *path)
{
    const unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    std::string text(key_file_size_cap, '\0');
    const long got =
        fd.valid() ? read_full(fd.get(), &text[0], static_cast<long>(text.size())) : -1;
    if (got < 0)
        return false;
    text.resize(static_cast<std::size_t>(got));
    return parse_key_file(text, expected_key, expected_iv).fault == key_file_fault::none;
}

// Same test as the unit tests: the sandbox's marker and its RAM disk.
bool in_sandbox()
{
    struct statfs fs {};
    const char *flag = std::getenv("PKG_SANDBOX");
    return flag != nullptr && access("/mnt/.pkg-sandbox", F_OK) == 0 &&
           statfs("/mnt/ramdisk", &fs) == 0 && fs.f_type == 0x01021994 /* tmpfs */;
}

// Forgets the marks and records of earlier inputs: a new file may get the
// inode number of an old one, and its bytes may be the old one's plaintext.
void clear_records()
{
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(records_dir.c_str()), closedir);
    if (!d)
        return;
    while (const dirent *e = readdir(d.get())) {
        if (e->d_name[0] != '.' && std::strcmp(e->d_name, "progress") != 0)
            unlinkat(dirfd(d.get()), e->d_name, 0);
    }
}

void remove_scratch()
{
    unlink(staged_path.c_str());
    rmdir(scratch_dir.c_str());
    close_records(fuzz_records);
    clear_records();
    unlink((records_dir + "/progress").c_str());
    rmdir(records_dir.c_str());
}

// AES-256-CBC with padding, the way the file format defines it. False when
// the bytes are no valid ciphertext.
bool reference_decrypt(const unsigned char *in, std::size_t length, bytes *plain)
{
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX *)> ctx(EVP_CIPHER_CTX_new(),
                                                                    EVP_CIPHER_CTX_free);
    plain->assign(length + 16, 0);
    int update_count = 0;
    int final_count = 0;
    const bool ok =
        ctx != nullptr &&
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, expected_key, expected_iv) == 1 &&
        EVP_DecryptUpdate(ctx.get(), plain->data(), &update_count, in, static_cast<int>(length)) ==
            1 &&
        EVP_DecryptFinal_ex(ctx.get(), plain->data() + update_count, &final_count) == 1;
    // Our own failures must not show up in the program's error dump.
    ERR_clear_error();
    plain->resize(ok ? static_cast<std::size_t>(update_count + final_count) : 0);
    return ok;
}

bool write_all(const char *path, const unsigned char *data, std::size_t length, mode_t mode)
{
    unlink(path);
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < length) {
        const ssize_t n = write(fd, data + done, length - done);
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    ok = ok && fchmod(fd, mode) == 0;
    return close(fd) == 0 && ok;
}

// Contents and permission bits of path; false if it is gone or no regular
// file.
bool read_all(const char *path, bytes *out, mode_t *mode)
{
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    *mode = st.st_mode & 07777;
    out->clear();
    unsigned char buf[65536];
    while (ok) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        out->insert(out->end(), buf, buf + n);
    }
    close(fd);
    return ok;
}

// The scratch directory holds the staged file and nothing else afterwards.
bool scratch_holds_only_staged()
{
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(scratch_dir.c_str()), closedir);
    if (!d)
        return false;
    while (const dirent *e = readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
            std::strcmp(e->d_name, staged_name) != 0)
            return false;
    }
    return true;
}

void set_verifier(bool present)
{
    if (!present) {
        unlink(package_verifier_path);
        return;
    }
    const int fd = open(package_verifier_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // libFuzzer closes the target's stderr after this call when asked to;
    // violations still need a way out.
    const int fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (fd >= 0)
        report_fd = fd;

    if (!read_key_file(PACKAGE_KEY_FILE)) {
        std::fprintf(stderr, "decrypt_fuzz: cannot read %s\n", PACKAGE_KEY_FILE);
        std::exit(1);
    }
    if (build_package_key(&package_key, &package_iv) != 0 ||
        std::memcmp(package_key, expected_key, sizeof expected_key) != 0 ||
        std::memcmp(package_iv, expected_iv, sizeof expected_iv) != 0) {
        std::fprintf(stderr, "decrypt_fuzz: package key differs from %s\n", PACKAGE_KEY_FILE);
        std::exit(1);
    }
    crypto_setup();

    sandboxed = in_sandbox();
    // The sandbox's RAM disk is private and fast; elsewhere a temporary
    // directory, removed at exit.
    if (sandboxed) {
        scratch_dir = "/mnt/ramdisk/fuzz";
        if (mkdir(scratch_dir.c_str(), 0700) != 0 && errno != EEXIST)
            std::exit(1);
        records_dir = records_path;
    } else {
        const char *tmp = std::getenv("TMPDIR");
        std::string tmpl =
            std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/pkg-decrypt-fuzz.XXXXXX";
        if (mkdtemp(&tmpl[0]) == nullptr)
            std::exit(1);
        scratch_dir = tmpl;
        // Beside the scratch directory, which must hold the staged file alone.
        records_dir = scratch_dir + ".records";
        std::atexit(remove_scratch);
    }
    staged_path = scratch_dir + "/" + staged_name;
    // The run's state directory, found or made as a run does it.
    const expected<unique_fd> state = open_state_dir(records_dir.c_str());
    if (!state || !open_records(fuzz_records, state->get(), package_mark_room())) {
        std::fprintf(stderr, "decrypt_fuzz: cannot open records in %s\n", records_dir.c_str());
        std::exit(1);
    }
    std::fprintf(stderr, "decrypt_fuzz: %s\n",
                 sandboxed ? "in the sandbox, staged files and the flash image"
                           : "outside the sandbox, staged files only");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0 || size - 1 > input_cap)
        return -1;
    const int variant = sandboxed ? data[0] % 3 : 0;
    const mode_t mode = 0600 | ((data[0] / 3) & 077);
    const unsigned char *body = data + 1;
    const std::size_t length = size - 1;

    const bool flash = variant != 0;
    const bool verifier = variant == 1;
    const char *path = flash ? flash_image_path : staged_path.c_str();
    if (flash)
        set_verifier(verifier);
    if (!write_all(path, body, length, mode))
        violated("cannot lay out the input file", variant, length);

    // Without the verifier the flash image's last 8 bytes are its trailer;
    // an image shorter than that has no ciphertext to decrypt.
    bytes plain;
    bool decrypts = false;
    if (!flash || verifier)
        decrypts = reference_decrypt(body, length, &plain);
    else if (length >= trailer_length)
        decrypts = reference_decrypt(body, length - trailer_length, &plain);

    clear_records();
    const int result =
        decrypt_file_in_place(decryption{fuzz_records, fuzz_tallies, nullptr}, fuzz_walked, path);

    bytes after;
    mode_t mode_after = 0;
    if (!read_all(path, &after, &mode_after))
        violated("the file is gone or no longer a regular file", variant, length);
    if (mode_after != mode)
        violated("permission bits changed", variant, length);
    if (result == 0) {
        if (!decrypts)
            violated("succeeded on bytes that are no valid ciphertext", variant, length);
        if (after != plain)
            violated("succeeded but the file is not the plaintext", variant, length);
    } else if (result == -1) {
        if (after != bytes(body, body + length))
            violated("failed but the file changed", variant, length);
        // Without injected faults only a ciphertext of nothing but padding
        // may be refused: an empty plaintext is not written by every design.
        if (decrypts && !plain.empty())
            violated("refused a valid ciphertext", variant, length);
    } else {
        violated("result other than 0 or -1", variant, length);
    }
    if (!flash && !scratch_holds_only_staged())
        violated("stray files left beside the staged file", variant, length);

    unlink(path);
    return 0;
}
