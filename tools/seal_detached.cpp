#include "seal_detached.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "base/io.hpp"
#include "base/output.hpp"
#include "seal_check.hpp"
#include "seal_output.hpp"
#include "seal_status.hpp"

namespace {

// A DER signature of P-256 is 72 bytes at most; anything much larger is no
// signature at all.
constexpr std::size_t signature_file_cap = 1024;

// The whole file at path, at most cap bytes.
expected<std::string> read_small_file(const char *path, std::size_t cap)
{
    const unique_fd fd(::open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid())
        return errno_error(errno, path);
    // One byte past the cap tells a file that is too large.
    std::string text(cap + 1, '\0');
    const long n = read_full(fd.get(), &text[0], static_cast<long>(text.size()));
    if (n < 0)
        return errno_error(errno, path);
    if (static_cast<std::size_t>(n) > cap)
        return noted(
            path, ("larger than " + std::to_string(cap) + " bytes; nothing was written").c_str());
    text.resize(static_cast<std::size_t>(n));
    return text;
}

// Whether der is an ECDSA signature in DER, as the camera's check reads it:
// a signature that only decodes loosely (raw r and s, or BER) never verifies.
bool is_der_ecdsa(const std::string &der)
{
    struct sig_freer {
        void operator()(ECDSA_SIG *p) const { ECDSA_SIG_free(p); }
    };
    const auto *in = reinterpret_cast<const unsigned char *>(der.data());
    const std::unique_ptr<ECDSA_SIG, sig_freer> sig(
        d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(der.size())));
    unsigned char *again = nullptr;
    const int length = sig ? i2d_ECDSA_SIG(sig.get(), &again) : -1;
    const bool same = length > 0 && static_cast<std::size_t>(length) == der.size() &&
                      std::memcmp(again, der.data(), der.size()) == 0;
    OPENSSL_free(again);
    ERR_clear_error();
    return same;
}

// The line number of the first line where a and b differ.
std::size_t first_difference(const std::string &a, const std::string &b)
{
    std::size_t line = 1;
    for (std::size_t i = 0; i < a.size() && i < b.size() && a[i] == b[i]; i++)
        if (a[i] == '\n')
            line++;
    return line;
}

// Whether dir is the staging directory or one below it.
bool inside_package(const struct stat &dir, const package &p)
{
    if (p.root.get() < 0)
        return false;
    return same_inode(dir, p.root_status) ||
           std::any_of(p.entries.begin(), p.entries.end(), [&dir](const tree_entry &e) {
               return e.kind == entry_kind::directory && same_inode(dir, e.status);
           });
}

// Whether the file status describes is one of the package's, or its flash
// image.
bool is_package_file(const struct stat &file, const package &p)
{
    struct stat image;
    if (p.image_dir.get() >= 0 &&
        fstatat(p.image_dir.get(), p.image_file.c_str(), &image, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_inode(file, image))
        return true;
    return std::any_of(p.entries.begin(), p.entries.end(), [&file](const tree_entry &e) {
        return !S_ISLNK(e.status.st_mode) && same_inode(file, e.status);
    });
}

// Names each line of the binding found that differs from the one the
// options ask for. Returns how many do.
std::size_t binding_differences(const char *file, const manifest_binding &found,
                                const manifest_binding &asked)
{
    std::size_t count = 0;
    const auto compare = [&](const char *what, const std::string &have, const std::string &want) {
        if (have == want)
            return;
        to_stderr("pkg-seal: %s: %s %s, the options say %s: not the binding asked for; "
                  "nothing was written\n",
                  file, what, have.c_str(), want.c_str());
        count++;
    };
    compare("model", shown_model(found), shown_model(asked));
    compare("security version", shown_security_version(found), shown_security_version(asked));
    return count;
}

// The copy --out made, open.
expected<unique_fd> open_copy(const std::string &out)
{
    unique_fd top(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top.valid())
        return errno_error(errno, out);
    return expected<unique_fd>(std::move(top));
}

// body as the whole of the file fd (path), which it closes.
expected<void> write_body(unique_fd &fd, const std::string &path, const std::string &body)
{
    struct stat status;
    if (fstat(fd.get(), &status) != 0 || (S_ISREG(status.st_mode) && ftruncate(fd.get(), 0) != 0) ||
        write_full(fd.get(), body.data(), static_cast<long>(body.size())) != 0 ||
        close(fd.release()) != 0)
        return errno_error(errno, path);
    return {};
}

} // namespace

sign_out_file::~sign_out_file()
{
    if (made_ && !written_)
        unlink(path_.c_str());
}

expected<void> sign_out_file::open(const settings &s, const package &p)
{
    path_ = s.sign_out;
    // Never through a link: one into the package would have its bytes
    // written over a file of the package.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                    0644);
    if (fd >= 0)
        made_ = true;
    else if (errno == EEXIST)
        fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP)
            return noted(path_, "a symbolic link: --sign-out writes to FILE itself, never through "
                                "a link (so not to /dev/stdout); nothing was changed");
        return errno_error(err, path_);
    }
    fd_.reset(fd);
    struct stat file_status;
    if (fstat(fd, &file_status) != 0)
        return errno_error(errno, path_);
    if (is_package_file(file_status, p))
        return noted(path_, "a file of the package under another name: --sign-out writes the "
                            "bytes to sign to a file of its own; nothing was changed");
    // In the tree, it would be sealed and listed with the package, and then
    // changed by the very bytes it receives.
    const std::string dir = shown_dir(dir_part(path_));
    const unique_fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat dir_status;
    if (!dir_fd.valid() || fstat(dir_fd.get(), &dir_status) != 0)
        return errno_error(errno, dir);
    if (inside_package(dir_status, p))
        return noted(path_, "inside the package: --sign-out writes the bytes to sign outside "
                            "STAGING_DIR; nothing was changed");
    return {};
}

int sign_out_file::write(const settings &s, const package &p, const package_key &key)
{
    int setup = p.root.get();
    std::string staging = s.staging;
    image_place image = image_of(s, p);
    unique_fd top;
    unique_fd copy;
    if (!s.out.empty()) {
        // The copy just made, laid out as on the RAM disk.
        staging = join(s.out, staging_name);
        top.reset(opened_or_said(open_copy(s.out)));
        if (!top.valid())
            return -1;
        copy.reset(opened_or_said(open_dir_below(top.get(), staging_name, nullptr, staging)));
        if (!copy.valid())
            return -1;
        setup = copy.get();
        if (s.flash != nullptr)
            image = {top.get(), image_name, join(s.out, image_name)};
    }
    manifest m;
    m.binding = s.binding;
    std::string body;
    if (manifest_body_of(setup, staging, image, s.trailer, key, m, body) != 0)
        return -1;
    if (done_or_said(write_body(fd_, path_, body)) != 0)
        return -1;
    written_ = true;
    to_stdout("to sign %s (%zu entries%s)\n", path_.c_str(), m.entries.size(),
              m.image.present ? " and the flash image" : "");
    return 0;
}

namespace {

// FILE's bytes, and SIG as a manifest's signature over them: the DER, and
// the fingerprint of the key of the ring that made it, checked as a camera
// checks it. Returns -1 after a report.
int read_signature(const settings &s, const keyring &keys, std::string &body,
                   manifest_signature &sig)
{
    const expected<std::string> body_read = read_small_file(s.sign_in, manifest_size_cap);
    if (!body_read) {
        report(body_read.fault());
        return -1;
    }
    const expected<std::string> der = read_small_file(s.signature, signature_file_cap);
    if (!der) {
        report(der.fault());
        return -1;
    }
    if (!is_der_ecdsa(*der)) {
        note(s.signature, "not an ECDSA signature in DER (64 bytes of r and s are not DER), as "
                          "openssl dgst -sha256 -sign writes one; nothing was written");
        return -1;
    }
    sig.der.assign(der->begin(), der->end());
    std::string why;
    for (const pkey_ptr &k : keys) {
        sig.fingerprint = public_key_fingerprint(k.get());
        if (manifest_check_signature(*body_read, sig, keys, why) == 0) {
            body = *body_read;
            return 0;
        }
    }
    to_stderr("pkg-seal: %s: not a signature of %s by a key of %s: made with another "
              "key, or over other bytes; nothing was written\n",
              s.signature, s.sign_in, s.pubkey);
    return -1;
}

} // namespace

int sign_in(const settings &s, const package &p, const package_key &key)
{
    keyring keys;
    std::string why;
    if (keyring_load_file(s.pubkey, keys, why) != 0) {
        note(s.pubkey, (why + " (--pubkey takes a PEM file of EC P-256 public keys)").c_str());
        return status_failed;
    }
    std::string body;
    manifest_signature sig;
    if (read_signature(s, keys, body, sig) != 0)
        return status_failed;
    manifest m;
    if (manifest_parse_body(body, m, why) != 0) {
        note(s.sign_in, (why + ": not bytes that --sign-out writes; nothing was written").c_str());
        return status_failed;
    }
    // Given, the options are the binding the signer means: a line edited in
    // FILE since --sign-out, added or left out, is refused.
    if ((!s.binding.compatible.empty() || s.binding.has_security_version) &&
        binding_differences(s.sign_in, m.binding, s.binding) != 0)
        return status_failed;
    const std::string own = key_fingerprint(key);
    if (m.binding.package_key != own) {
        note(s.sign_in, ("made of a package sealed under package key " + m.binding.package_key +
                         ", --key's is " + own + "; nothing was written")
                            .c_str());
        return status_failed;
    }
    if (refuse_unsignable(s, p) != 0)
        return status_failed;
    manifest now;
    now.binding = m.binding;
    now.package_version = m.package_version;
    std::string again;
    if (manifest_body_of(p.root.get(), s.staging, image_of(s, p), s.trailer, key, now, again) != 0)
        return status_failed;
    if (again != body) {
        to_stderr("pkg-seal: %s: not the package %s was made of (line %zu differs): changed "
                  "since --sign-out, or another --flash or --no-trailer; nothing was "
                  "written\n",
                  s.staging.c_str(), s.sign_in, first_difference(again, body));
        return status_failed;
    }
    const std::string text =
        body + manifest_signature_line(sig.fingerprint, sig.der.data(), sig.der.size());
    manifest read_back;
    if (manifest_read(text, keys, read_back, why) != 0) {
        note(s.sign_in, (why + "; nothing was written").c_str());
        return status_failed;
    }
    std::string done;
    if (put_signed_manifest(p.root.get(), s.staging, m, text, key, sig.fingerprint, done) != 0)
        return status_failed;
    print_binding(m.binding);
    to_stdout("%s\n", done.c_str());
    return 0;
}
