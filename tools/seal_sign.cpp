/*
 * Builds, signs and seals the manifest of a package tree, and checks a signed package against the
 * manifest it carries. Signing walks the tree and hashes each regular file as sealed and, for
 * paths that get decrypted, as plaintext; the body built from that is signed, encrypted under the
 * package key and renamed into place. Checking runs the other way: decrypt the manifest, verify
 * its signature, parse it, then compare the tree and the flash image with it. Both gather problems
 * in a fault_list rather than stopping at the first, and an empty list is what lets signing go on
 * or a check succeed.
 */
#include "seal_sign.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/store.h>
#include <openssl/ui.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "base/handles.hpp"
#include "base/io.hpp"
#include "base/output.hpp"
#include "format/cbc.hpp"
#include "manifest/tree.hpp"
#include "seal_output.hpp"
#include "seal_signal.hpp"

namespace {

// For messages only: the manifest itself is reached through the setup descriptor and
// manifest_name, never through this path.
std::string manifest_path_of(const std::string &staging)
{
    return staging + "/" + manifest_name;
}

// The plaintext of the first cipher_length bytes of fd, hashed as it is
// decrypted through bounded buffers. Returns 0, or -1 with why.
int plaintext_hash(int fd, std::uint64_t cipher_length, const package_key &key,
                   sha256_digest &digest, std::uint64_t &plain_length, std::string &why)
{
    return cbc_decrypt_hash(fd, cipher_length, key.key, key.iv, digest, plain_length, why);
}

void add_fault(fault_list &faults, const std::string &path, const std::string &what)
{
    faults.push_back({path, what});
}

// The manifest of the tree, as the walk meets it.
class listing_visitor : public package_visitor {
  public:
    // Keeps references to all four arguments, so each must outlive the walk. The cap in visit
    // counts what m already holds, which is why manifest_body_of clears the entries first.
    listing_visitor(const std::string &root, const package_key &key, manifest &m,
                    fault_list &faults)
        : root_(root), key_(key), m_(m), faults_(faults)
    {
    }

    // Turns an entry into one manifest entry or one fault. The entry is pushed only at the very
    // end, so a half-filled one never reaches the manifest, and a fault mostly lets the walk go on
    // so that one run names as many problems as it can.
    walk_step visit(const walk_entry &item) override
    {
        const std::string name = root_ + "/" + display_path(std::string(item.rel));
        // Tested before the entry is read: a tree of exactly manifest_entry_cap entries passes,
        // and the next one is the fault. The walk stops here because all later entries would only
        // repeat it.
        if (m_.entries.size() == manifest_entry_cap) {
            add_fault(faults_, name,
                      "more entries than a manifest holds (" + std::to_string(manifest_entry_cap) +
                          ")");
            return walk_step::stop;
        }
        manifest_entry e;
        e.path = std::string(item.rel);
        // Keeps the permission, setuid, setgid and sticky bits and drops the file type, which
        // e.type carries: 0100644 becomes 0644.
        e.mode = item.status.st_mode & 07777;
        if (S_ISDIR(item.status.st_mode)) {
            e.type = manifest_type::directory;
        } else if (S_ISLNK(item.status.st_mode)) {
            e.type = manifest_type::link;
            std::string why;
            if (read_link_target(item, e.target, why) != 0) {
                add_fault(faults_, name, why);
                return walk_step::go_on;
            }
            if (e.target.empty()) {
                add_fault(faults_, name, "a link without a target");
                return walk_step::go_on;
            }
        } else if (S_ISREG(item.status.st_mode)) {
            e.type = manifest_type::file;
            std::uint64_t length = 0;
            if (sha256_of_file(item.fd, item.status, e.sealed, length) != 0) {
                // Saved at once, since building the message may change errno.
                const int err = errno;
                add_fault(faults_, name, std::string("cannot be read: ") + std::strerror(err));
                return walk_step::go_on;
            }
            // These two hold for a file stored in the clear, whose plaintext is the file itself.
            // For a decrypted path the call below overwrites both, so e.size is then the plaintext
            // length, and sealed_check has to work out the sealed one from it.
            e.size = length;
            e.plain = e.sealed;
            std::string why;
            if (is_decrypted_path(e.path) &&
                plaintext_hash(item.fd, length, key_, e.plain, e.size, why) != 0) {
                add_fault(faults_, name, why + ": not sealed, so it cannot be signed");
                return walk_step::go_on;
            }
        } else {
            add_fault(faults_, name, "a FIFO, socket or device node: a signed package holds none");
            return walk_step::go_on;
        }
        m_.entries.push_back(std::move(e));
        return walk_step::go_on;
    }

    // What the walk could not deliver counts as a fault like any other, so a tree that was only
    // partly seen is never signed.
    walk_step trouble(const walk_problem &p) override
    {
        add_fault(faults_, root_ + "/" + display_path(std::string(p.rel)), walk_fault_text(p));
        return walk_step::go_on;
    }

  private:
    // References, not copies: the visitor owns nothing and writes its results straight into the
    // caller's manifest and fault list.
    const std::string &root_;
    const package_key &key_;
    manifest &m_;
    fault_list &faults_;
};

// Checks every file as sealed, and its plaintext under the key.
class sealed_check : public content_check {
  public:
    sealed_check(const package_key &key, bool trailer) : key_(key), trailer_(trailer) {}

    // The manifest records only the plaintext size of a file, so the expected size on disk is
    // computed for a decrypted path and taken as it stands for any other. The trailer length is 0,
    // as only the image can have one.
    void file(const manifest_entry &e, int fd, const struct stat &status, const std::string &name,
              fault_list &faults) override
    {
        const bool decrypted = is_decrypted_path(e.path);
        contents(fd, status, decrypted ? manifest_sealed_size(e.size) : e.size, e.sealed, e.size,
                 e.plain, decrypted, 0, name, faults);
    }

    void image(const manifest_image &image, int fd, const struct stat &status,
               const std::string &name, fault_list &faults) override
    {
        // Settled before any byte is read: the trailer decides where the ciphertext ends, so a
        // disagreement would otherwise show up as a misleading plaintext fault.
        if (image.trailer != trailer_) {
            add_fault(faults, name,
                      image.trailer ? "signed with an image trailer, and "
                                      "--no-trailer says there is none"
                                    : "signed without an image trailer, and "
                                      "there is one without --no-trailer");
            return;
        }
        contents(fd, status, image.sealed_size, image.sealed, image.plain_size, image.plain, true,
                 image.trailer ? image_trailer_length : 0, name, faults);
    }

  private:
    // Compares size, then sealed digest, then plaintext, and returns at the first difference, so a
    // file or image gets at most one fault here and the message names the earliest cause.
    void contents(int fd, const struct stat &status, std::uint64_t sealed_size,
                  const sha256_digest &sealed, std::uint64_t plain_size, const sha256_digest &plain,
                  bool decrypted, std::uint64_t trailer, const std::string &name,
                  fault_list &faults)
    {
        // A wrong size already proves a change, which spares hashing the file.
        if (static_cast<std::uint64_t>(status.st_size) != sealed_size) {
            add_fault(faults, name,
                      "size " + std::to_string(status.st_size) + ", the manifest says " +
                          std::to_string(sealed_size) +
                          " sealed: changed or damaged since signing");
            return;
        }
        sha256_digest digest;
        std::uint64_t length = 0;
        if (sha256_of_file(fd, status, digest, length) != 0) {
            const int err = errno;
            add_fault(faults, name, std::string("cannot be read: ") + std::strerror(err));
            return;
        }
        // The length is compared again because the file may have grown or shrunk between the stat
        // and the read.
        if (length != sealed_size || digest != sealed) {
            add_fault(faults, name,
                      "sealed bytes differ from the manifest: changed or damaged "
                      "since signing");
            return;
        }
        if (!decrypted)
            return;
        // The trailer is not encrypted, so it is cut off before decrypting: 1000 sealed bytes with
        // a trailer of 100 leave 900. The lengths are unsigned, so without the test a size below
        // the trailer would wrap to a huge number.
        const std::uint64_t cipher_length = sealed_size < trailer ? 0 : sealed_size - trailer;
        std::uint64_t got = 0;
        std::string why;
        // The sealed bytes are known to match by now, so a difference here points to the key and
        // not to damage. The digest variable is reused, its sealed value being done with.
        if (plaintext_hash(fd, cipher_length, key_, digest, got, why) != 0 || got != plain_size ||
            digest != plain)
            add_fault(faults, name,
                      "as signed, but its plaintext under this key differs from the "
                      "manifest: sealed with another key than --key");
    }

    const package_key &key_;
    bool trailer_;
};

} // namespace

// Returns 0 with the decrypted text, or -1 after adding exactly one fault. The text is not
// verified yet: its signature is the caller's to check before relying on it. If raw is given, it
// receives the sealed bytes, even when they then fail to decrypt.
int read_sealed_manifest(int setup_fd, const std::string &name, const package_key &key,
                         std::string &text, fault_list &faults, std::string *raw)
{
    struct stat seen;
    // Does not follow a link, so a symbolic link under the manifest's name fails the regular-file
    // test below instead of leading elsewhere.
    if (fstatat(setup_fd, manifest_name, &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        add_fault(faults, name,
                  err == ENOENT ? std::string("missing: the package is not signed")
                                : std::string("cannot be looked at: ") + std::strerror(err));
        return -1;
    }
    // Bounds the size before a buffer of that size is allocated. The extra block leaves room for
    // the padding that sealing adds to a manifest at its cap.
    if (!S_ISREG(seen.st_mode) ||
        static_cast<std::uint64_t>(seen.st_size) > manifest_size_cap + sealed_block) {
        add_fault(faults, name,
                  S_ISREG(seen.st_mode) ? "larger than a manifest may be" : "not a file");
        return -1;
    }
    const unique_fd fd(open_seen_regular(setup_fd, manifest_name, seen));
    if (fd.get() < 0) {
        const int err = errno;
        add_fault(faults, name, std::string("cannot be opened: ") + std::strerror(err));
        return -1;
    }
    std::vector<unsigned char> in(static_cast<std::size_t>(seen.st_size));
    // A short read fails too, as when the file has shrunk since it was looked at.
    if (read_full_at(fd.get(), in.data(), static_cast<long>(in.size()), 0) !=
        static_cast<long>(in.size())) {
        add_fault(faults, name, "cannot be read");
        return -1;
    }
    if (raw != nullptr)
        raw->assign(in.begin(), in.end());
    // One block more than the input, because OpenSSL's decryption may ask for that much room even
    // though the plaintext is shorter.
    std::vector<unsigned char> out(in.size() + sealed_block);
    const long length = cbc_decrypt(key.key, key.iv, in.data(), in.size(), out.data());
    if (length < 0) {
        // The fault below tells the user enough; errors left in OpenSSL's queue would be printed
        // with some later, unrelated failure.
        ERR_clear_error();
        add_fault(faults, name,
                  "does not decrypt under the key: damaged, or sealed with another key");
        return -1;
    }
    text.assign(reinterpret_cast<const char *>(out.data()), static_cast<std::size_t>(length));
    return 0;
}

namespace {

// Writes the sealed manifest, length bytes of sealed, into a new file below
// setup_fd, then puts it in the manifest's place (shown as name).
expected<void> write_sealed_manifest(int setup_fd, const std::string &name,
                                     const unsigned char *sealed, long length)
{
    // The process ID keeps two runs at the same time apart. The file is made in the same directory
    // as the manifest, so the rename replaces the old one in a single step and a reader finds
    // either the old manifest or the new one whole.
    const std::string temp = manifest_temp_prefix + std::to_string(getpid());
    const int fd =
        openat(setup_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Nothing is unlinked here: with O_EXCL, a file that already has this name was not made by
    // this call.
    if (fd < 0)
        return errno_error(errno, name);
    const unique_fd file(fd);
    // Whatever the umask: the camera reads it as root, the producer may look.
    if (write_full(fd, sealed, length) != 0 || interrupted() != 0 || fchmod(fd, 0644) != 0 ||
        renameat(setup_fd, temp.c_str(), setup_fd, manifest_name) != 0) {
        // Taken before unlinkat can change it. After an interruption errno may say nothing useful,
        // and put_signed_manifest then leaves the error unreported.
        const int err = errno;
        unlinkat(setup_fd, temp.c_str(), 0);
        return errno_error(err, name);
    }
    return {};
}

// Whether name begins with a URI scheme ("file:", "pkcs11:"), as RFC 3986
// spells one; anything else is a file's path.
bool has_uri_scheme(const char *name)
{
    // The cast matters: passing a negative char to isalpha is undefined. An empty name stops here
    // too, its first character being the terminator.
    if (std::isalpha(static_cast<unsigned char>(name[0])) == 0)
        return false;
    const char *p = name + 1;
    while (std::isalnum(static_cast<unsigned char>(*p)) != 0 || *p == '+' || *p == '-' || *p == '.')
        p++;
    // "file:key.pem" stops at the colon and is a URI; "key.pem" runs to its end and is a path. A
    // file called "a:b" counts as a URI unless it is written "./a:b", which fails at the first
    // character.
    return *p == ':';
}

// The signing key's file, open to look at its mode.
expected<unique_fd> open_signing_key(const char *path)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    unique_fd file(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid())
        return errno_error(errno, std::string("signing key ") + path);
    return expected<unique_fd>(std::move(file));
}

// Goes to standard output, as the result of a check; faults that prevent signing go to standard
// error in manifest_body_of.
void print_faults(const fault_list &faults)
{
    for (const manifest_fault &f : faults)
        to_stdout("%s: %s\n", f.path.c_str(), f.what.c_str());
}

} // namespace

// Returns a P-256 private key that the caller owns, or null once the reason has been given, so
// callers need not add a message.
pkey_ptr load_signing_key(const char *uri)
{
    // OpenSSL 3 has no store for a token's keys here; a token signs what
    // --sign-out writes, through its engine, and --sign-in takes it back.
    if (std::strncmp(uri, "pkcs11:", 7) == 0) {
        note(uri, "--sign takes no pkcs11: URI: sign on the token with --sign-out and "
                  "--sign-in (see pkg-seal(1)); nothing was changed");
        return nullptr;
    }
    // A file that cannot be opened is named with the reason, without the
    // crypto library's own lines about it.
    if (!has_uri_scheme(uri)) {
        // This descriptor serves only the error message and the look at the mode; the store below
        // opens the path again by itself. A URI skips both.
        const unique_fd file(opened_or_said(open_signing_key(uri)));
        if (!file.valid())
            return nullptr;
        warn_if_others_read(file.get(), uri);
    }
    // The default UI method lets OpenSSL ask for the passphrase of an encrypted key.
    store_ctx_ptr store(OSSL_STORE_open(uri, UI_get_default_method(), nullptr, nullptr, nullptr));
    pkey_ptr key;
    bool public_only = false;
    if (store) {
        // Whatever it holds, so that a public key can be told from nothing.
        while (!key && !OSSL_STORE_eof(store.get())) {
            // Null can mean an error as well as the end. Leaving the loop either way keeps an
            // error that does not set the end mark from repeating for ever.
            OSSL_STORE_INFO *info = OSSL_STORE_load(store.get());
            if (info == nullptr)
                break;
            const int type = OSSL_STORE_INFO_get_type(info);
            // get1 takes a reference of its own, so the key outlives the info freed below. A
            // public key is only remembered, and the search goes on in case a private one follows.
            if (type == OSSL_STORE_INFO_PKEY)
                key.reset(OSSL_STORE_INFO_get1_PKEY(info));
            else if (type == OSSL_STORE_INFO_PUBKEY)
                public_only = true;
            OSSL_STORE_INFO_free(info);
        }
    }
    if (!key && public_only) {
        ERR_clear_error();
        note(uri, "a public key, not a private one: --sign takes the private key; its public "
                  "half goes to --pubkey");
        return nullptr;
    }
    if (!key) {
        // The program's own line first: the library's, if any, say why.
        note(uri, "no private key could be loaded from it (--sign takes a PEM file or a URI)");
        ERR_print_errors_fp(stderr);
        return nullptr;
    }
    // A key was found, so whatever the search left in the queue is of no interest and must not
    // surface with a later error.
    ERR_clear_error();
    std::string why;
    if (!is_p256_key(key.get(), &why)) {
        note(uri, (why + ": make one with openssl genpkey -algorithm EC -pkeyopt "
                         "ec_paramgen_curve:P-256")
                      .c_str());
        return nullptr;
    }
    to_stderr("pkg-seal: signing key fingerprint %s (%s)\n",
              public_key_fingerprint(key.get()).c_str(), uri);
    return key;
}

// Removes the manifest's own entry from the list and returns whether there was one. Entries refer
// to each other by index, so the erase has to be followed by renumbering.
bool leave_out_manifest(std::vector<tree_entry> &entries)
{
    for (std::size_t i = 0; i < entries.size(); i++) {
        // At the top only, and never a directory: nothing below it.
        if (entries[i].rel != manifest_name || entries[i].kind == entry_kind::directory)
            continue;
        const long gone = static_cast<long>(i);
        entries.erase(entries.begin() + gone);
        for (tree_entry &e : entries) {
            // With entry 3 removed, a first_link of 3 becomes -1, 5 becomes 4, and 1 or -1 stays.
            if (e.first_link == gone)
                e.first_link = -1;
            else if (e.first_link > gone)
                e.first_link--;
            // Needs no case for equality: the removed entry is not a directory, so it is nobody's
            // parent.
            if (e.parent > gone)
                e.parent--;
        }
        return true;
    }
    return false;
}

// Fills m from the tree and the image and writes its body, still unsigned. Of the binding it sets
// only the package key's fingerprint; the caller provides the rest beforehand. On -1 the reasons
// have been printed and m may be partly filled, so it must not be used.
int manifest_body_of(int setup, const std::string &staging, const image_place &image, bool trailer,
                     const package_key &key, manifest &m, std::string &body)
{
    m.binding.package_key = key_fingerprint(key);
    // Starts afresh, so entries or an image from earlier use of m cannot slip into the new body.
    m.entries.clear();
    m.image = manifest_image();
    fault_list faults;
    listing_visitor lister(staging, key, m, faults);
    walk_package_tree(setup, lister);
    // A negative directory descriptor means that no image was given; m.image then keeps its
    // default state.
    if (image.dir >= 0) {
        const std::string &shown = image.shown;
        struct stat seen;
        int fd = -1;
        // Each test relies on the one before it, and the open comes last, so whenever this branch
        // is taken there is no descriptor to close.
        if (fstatat(image.dir, image.name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(seen.st_mode) ||
            (fd = open_seen_regular(image.dir, image.name.c_str(), seen)) < 0) {
            add_fault(faults, shown, "not a regular file that can be read");
        } else {
            const unique_fd held(fd);
            std::uint64_t length = 0;
            std::string why;
            m.image.present = true;
            m.image.trailer = trailer;
            // The order matters: the hash supplies the length, and the length is known to cover
            // the trailer before the trailer is subtracted, so the difference cannot wrap. An
            // image that is too short never reaches plaintext_hash, leaving why empty, which
            // selects the "too short" text.
            if (sha256_of_file(fd, seen, m.image.sealed, length) != 0)
                add_fault(faults, shown, "cannot be read");
            else if (length < (trailer ? image_trailer_length : 0) ||
                     plaintext_hash(fd, length - (trailer ? image_trailer_length : 0), key,
                                    m.image.plain, m.image.plain_size, why) != 0)
                add_fault(faults, shown,
                          (why.empty() ? "too short" : why) +
                              ": not sealed, so it cannot be signed");
            m.image.sealed_size = length;
        }
    }
    // Reached only after both the tree and the image have been looked at, so their faults are
    // reported together; a single one is enough to refuse signing.
    if (!faults.empty()) {
        for (const manifest_fault &f : faults)
            to_stderr("pkg-seal: %s: %s\n", f.path.c_str(), f.what.c_str());
        to_stderr("pkg-seal: not signed: %zu %s above\n", faults.size(),
                  faults.size() == 1 ? "fault" : "faults");
        return -1;
    }
    body = manifest_write_body(m);
    // Room for the signature line, which a camera counts in the cap.
    if (body.size() > manifest_size_cap - 256) {
        note(manifest_path_of(staging), "the manifest would exceed its size cap");
        return -1;
    }
    return 0;
}

// Seals text, the body with its signature line, and puts it in place. m and signer serve only the
// closing message in done, which is set on success alone.
int put_signed_manifest(int setup, const std::string &staging, const manifest &m,
                        const std::string &text, const package_key &key, const std::string &signer,
                        std::string &done)
{
    const std::string name = manifest_path_of(staging);
    // The last look before work on the new manifest starts: stopping here leaves the existing one
    // untouched.
    if (interrupted() != 0)
        return -1;
    // Padding can lengthen the text by up to one block.
    std::vector<unsigned char> sealed(text.size() + sealed_block);
    const long length =
        cbc_encrypt(key.key, key.iv, reinterpret_cast<const unsigned char *>(text.data()),
                    text.size(), sealed.data());
    if (length < 0) {
        ERR_print_errors_fp(stderr);
        return -1;
    }
    if (const expected<void> written = write_sealed_manifest(setup, name, sealed.data(), length);
        !written) {
        // A run stopped by a signal says so itself, once it has unwound.
        if (interrupted() == 0)
            report(written.fault());
        return -1;
    }
    done = "signed " + name + " (" + std::to_string(m.entries.size()) + " entries" +
           (m.image.present ? " and the flash image" : "") + ", key " + signer + ")";
    return 0;
}

// The three steps in order: body, signature, sealed file. The signature covers the body alone,
// which is why its line is appended afterwards. signing_key is borrowed, not freed.
int sign_package(int setup, const std::string &staging, const image_place &image, bool trailer,
                 const package_key &key, EVP_PKEY *signing_key, const manifest_binding &binding,
                 std::string &done)
{
    manifest m;
    m.binding = binding;
    std::string body;
    if (manifest_body_of(setup, staging, image, trailer, key, m, body) != 0)
        return -1;
    std::string line;
    std::string why;
    if (manifest_sign(body, signing_key, line, why) != 0) {
        note(manifest_path_of(staging), why.c_str());
        return -1;
    }
    return put_signed_manifest(setup, staging, m, body + line, key,
                               public_key_fingerprint(signing_key), done);
}

// For a package that is left unsigned after its contents changed. When there is no manifest to
// remove, nothing is said.
void drop_stale_manifest(int setup, const std::string &staging)
{
    const std::string name = manifest_path_of(staging);
    if (unlinkat(setup, manifest_name, 0) == 0)
        to_stderr("pkg-seal: removed %s, the manifest of an earlier signing, which no "
                  "longer matches: the package is not signed (--sign signs it)\n",
                  name.c_str());
}

std::string shown_model(const manifest_binding &b)
{
    return b.compatible.empty() ? std::string("any") : display_path(b.compatible);
}

std::string shown_security_version(const manifest_binding &b)
{
    // The flag decides, not the number, so a version of 0 is shown as 0 and not as "any".
    return b.has_security_version ? std::to_string(b.security_version) : std::string("any");
}

void print_binding(const manifest_binding &binding)
{
    // The temporary strings live until the call ends, so their c_str() pointers are good for the
    // whole of it.
    to_stdout("model: %s\nsecurity version: %s\npackage key: %s\n", shown_model(binding).c_str(),
              shown_security_version(binding).c_str(), binding.package_key.c_str());
}

// Returns 0 only if the signature is good and no fault was found, otherwise 1. judge may be null,
// and so may its camera: the ownership faults need only the former, the binding checks need both.
int check_signed_package(int setup, const std::string &staging, const image_place &image,
                         bool trailer, const package_key &key, const char *pubkey_file,
                         const camera_judgement *judge)
{
    keyring keys;
    std::string why;
    if (keyring_load_file(pubkey_file, keys, why) != 0) {
        note(pubkey_file, (why + " (--pubkey takes a PEM file of EC P-256 public keys)").c_str());
        return 1;
    }
    for (const pkey_ptr &k : keys)
        to_stderr("pkg-seal: trusted key fingerprint %s (%s)\n",
                  public_key_fingerprint(k.get()).c_str(), pubkey_file);
    const std::string name = manifest_path_of(staging);
    fault_list faults;
    std::string text;
    manifest m;
    manifest_signature sig;
    // The body is parsed only after its signature has been verified, so the parser sees nothing
    // that no given key has signed. body is a view, and text has to stay unchanged while it is in
    // use. If reading failed, its fault is already in the list.
    if (read_sealed_manifest(setup, name, key, text, faults) == 0) {
        std::string_view body;
        if (manifest_split(text, body, sig, why) != 0 ||
            manifest_check_signature(body, sig, keys, why) != 0 ||
            manifest_parse_body(body, m, why) != 0)
            add_fault(faults, name, why);
    }
    // Comparing files with a manifest that nobody vouches for would prove nothing, so the check
    // ends here.
    if (!faults.empty()) {
        print_faults(faults);
        to_stdout("the signature is not good, so no entry was checked\n");
        return 1;
    }
    if (judge != nullptr && judge->camera != nullptr) {
        print_binding(m.binding);
        to_stdout("signing key: %s\n", sig.fingerprint.c_str());
    }
    const std::string own = key_fingerprint(key);
    // A fault, not a return, so the tree is still compared and everything is reported in one run.
    if (m.binding.package_key != own)
        add_fault(faults, name,
                  "sealed under package key " + m.binding.package_key + ", --key's is " + own);
    if (judge != nullptr && judge->camera != nullptr)
        check_binding_against(m.binding, *judge->camera, name, faults);
    // Faults the caller found earlier join the list here, so they count in the total and in the
    // exit status.
    if (judge != nullptr)
        faults.insert(faults.end(), judge->ownership.begin(), judge->ownership.end());
    sealed_check check(key, trailer);
    check_package_tree(setup, staging, m, check, faults);
    // A given image is always checked, whatever the manifest says of it. One that is listed but
    // not given is a fault, as it would otherwise go unchecked without notice.
    if (image.dir >= 0)
        check_package_image(image.dir, image.name.c_str(), image.shown, m, check, faults);
    else if (m.image.present)
        add_fault(faults, "flash image", "the manifest lists one: give it with --flash");
    print_faults(faults);
    to_stdout("the signature is good (key %s), %zu %s against the manifest\n",
              sig.fingerprint.c_str(), faults.size(), faults.size() == 1 ? "fault" : "faults");
    return faults.empty() ? 0 : 1;
}
