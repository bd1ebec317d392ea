#include "verify/verify.hpp"
#include "base/output.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "base/buffer.hpp"
#include "base/handles.hpp"
#include "base/io.hpp"
#include "base/walk.hpp"
#include "decrypt/package.hpp"
#include "format/camera.hpp"
#include "format/cbc.hpp"
#include "manifest/tree.hpp"
#include "state/mark.hpp"
#include "state/records.hpp"
#include "verify/binding.hpp"
#include "verify/ownership.hpp"
#include "verify/trusted_keys.hpp"

namespace {

// The manifest as sealed: its padding and no more.
constexpr std::size_t sealed_manifest_cap = manifest_size_cap + sealed_block;

constexpr int block = sealed_block;

// Set once a package is verified; the unit tests decrypt without one.
bool package_verified = false;

} // namespace

// How far the second look has come with an entry the verification accepted.
enum class look : unsigned char {
    unmet,     // not met yet
    met,       // met under its name as accepted; a file's plaintext still to come
    entered,   // a directory as accepted, walked into
    confirmed, // as accepted, a file's plaintext too
    reported,  // named and counted
};

struct looked_entry {
    std::uint64_t dev = 0; // a file's inode, as accepted
    std::uint64_t ino = 0;
    look state = look::unmet;
};

namespace {

// What the verification accepted, for the second look: the manifest's
// entries by name, and beside them the manifest itself and the flash image.
struct accepted_package {
    manifest m;
    std::vector<looked_entry> entries; // one for each of m.entries
    looked_entry manifest_file;
    std::uint64_t manifest_length = 0;
    sha256_digest manifest_plain{};
    looked_entry image;
};

accepted_package accepted;

void accept(looked_entry &entry, const struct stat &status)
{
    entry.dev = static_cast<std::uint64_t>(status.st_dev);
    entry.ino = static_cast<std::uint64_t>(status.st_ino);
}

std::size_t index_of(const manifest_entry &e)
{
    return static_cast<std::size_t>(&e - accepted.m.entries.data());
}

// Reads exactly length bytes at offset. Returns 0, or -1 with why.
int read_all_at(int fd, unsigned char *data, std::size_t length, off_t offset, std::string &why)
{
    const long n = read_full_at(fd, data, static_cast<long>(length), offset);
    if (n == static_cast<long>(length))
        return 0;
    why = std::string("cannot be read: ") + std::strerror(n < 0 ? errno : EIO);
    return -1;
}

using sealed_sink = std::function<int(const unsigned char *, std::size_t)>;

// Hands the file of a run stopped inside it to sink as sealed: the part
// before the chunk is plaintext, encrypted again from the IV; in the chunk,
// the pages state_of_file found written are encrypted again from the block
// before them; the rest is as the package brought it. CBC encryption of the
// plaintext gives the sealed bytes back exactly, so they are the sealed ones
// when, and only when, the file holds what resuming turns into the signed
// plaintext.
int sealed_again(int fd, const struct stat &status, const file_view &view, const sealed_sink &sink,
                 std::string &why)
{
    const decrypt_record &r = view.r;
    const io_buffer buffer = make_io_buffer(decrypt_chunk_size);
    cipher_ctx_ptr cipher(EVP_CIPHER_CTX_new());
    if (!buffer || !cipher) {
        why = "cannot be checked: out of memory";
        return -1;
    }
    unsigned char chain[block];
    std::memcpy(chain, package_iv, block);
    for (std::int64_t at = 0; at < r.chunk_at;) {
        const int n = static_cast<int>(r.chunk_at - at < decrypt_chunk_size ? r.chunk_at - at
                                                                            : decrypt_chunk_size);
        if (read_all_at(fd, buffer.get(), static_cast<std::size_t>(n), static_cast<off_t>(at),
                        why) != 0)
            return -1;
        if (cbc_encrypt_blocks(cipher.get(), package_key, chain, buffer.get(), n) != 0) {
            ERR_clear_error();
            why = "cannot be checked: the cipher failed";
            return -1;
        }
        if (sink(buffer.get(), static_cast<std::size_t>(n)) != 0) {
            why = "cannot be checked: the hash failed";
            return -1;
        }
        at += n;
    }
    unsigned char *chunk = buffer.get();
    std::memcpy(chunk, view.chunk, static_cast<std::size_t>(r.chunk_length));
    for (int i = 0; i < r.page_count; ++i) {
        const int start = i * record_page_size;
        const int n =
            r.chunk_length - start < record_page_size ? r.chunk_length - start : record_page_size;
        unsigned char iv[block];
        std::memcpy(iv, i == 0 ? r.chain : r.pages[i - 1].last, block);
        if ((view.written_pages >> i & 1) != 0 &&
            cbc_encrypt_blocks(cipher.get(), package_key, iv, chunk + start, n) != 0) {
            ERR_clear_error();
            why = "cannot be checked: the cipher failed";
            return -1;
        }
    }
    if (sink(chunk, static_cast<std::size_t>(r.chunk_length)) != 0) {
        why = "cannot be checked: the hash failed";
        return -1;
    }
    const std::int64_t size = status.st_size;
    for (std::int64_t at = static_cast<std::int64_t>(r.chunk_at) + r.chunk_length; at < size;) {
        const int n =
            static_cast<int>(size - at < decrypt_chunk_size ? size - at : decrypt_chunk_size);
        if (read_all_at(fd, buffer.get(), static_cast<std::size_t>(n), static_cast<off_t>(at),
                        why) != 0)
            return -1;
        if (sink(buffer.get(), static_cast<std::size_t>(n)) != 0) {
            why = "cannot be checked: the hash failed";
            return -1;
        }
        at += n;
    }
    return 0;
}

// Hashes the open file as it must hash in state: the sealed bytes, the
// plaintext, or for a file in progress its decrypted part encrypted again
// along the chain, with the rest as it is. Returns 0, or -1 with why.
int hash_in_state(int fd, const struct stat &status, file_state state, const file_view &view,
                  sha256_digest &digest, std::uint64_t &length, std::string &why)
{
    if (state != file_state::in_progress) {
        // Sealed or decrypted, the file's bytes are what the manifest hashed.
        if (sha256_of_file(fd, status, digest, length) != 0) {
            const int err = errno;
            why = std::string("cannot be read: ") + std::strerror(err);
            return -1;
        }
        return 0;
    }
    md_ctx_ptr md(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
        why = "cannot be checked: out of memory";
        return -1;
    }
    const sealed_sink add = [&md](const unsigned char *data, std::size_t n) {
        return EVP_DigestUpdate(md.get(), data, n) == 1 ? 0 : -1;
    };
    if (sealed_again(fd, status, view, add, why) != 0)
        return -1;
    if (EVP_DigestFinal_ex(md.get(), digest.data(), nullptr) != 1) {
        why = "cannot be checked: the hash failed";
        return -1;
    }
    length = static_cast<std::uint64_t>(status.st_size);
    return 0;
}

// What a state that no run can finish says in a fault.
const char *unfinishable(file_state state)
{
    return state == file_state::torn
               ? "a page torn inside by a run that was stopped: no run can finish the file"
               : "a decryption record that does not match the file: an earlier run left it "
                 "part decrypted, and no run can finish it";
}

bool finishable(file_state state)
{
    return state != file_state::torn && state != file_state::mismatch &&
           state != file_state::unreadable;
}

// Plaintext already, as far as the manifest goes: decrypted, or cut by a
// run that had only the mode left to give back.
bool plain_now(file_state state)
{
    return state == file_state::decrypted || state == file_state::cut;
}

// Whether this camera strips an image trailer: only without the verifier.
bool camera_takes_trailer()
{
    return access(package_verifier_path, F_OK) != 0;
}

std::string expected_size_text(std::uint64_t size, file_state state)
{
    return std::to_string(size) + (plain_now(state) ? " decrypted" : " sealed");
}

// Compares the open file, in the state it is in, with the two sizes and
// hashes given. Returns true when it matches, else adds the fault.
bool check_contents(int fd, const struct stat &status, std::uint64_t sealed_size,
                    const sha256_digest &sealed, std::uint64_t plain_size,
                    const sha256_digest &plain, bool decrypted_here, const std::string &name,
                    fault_list &faults)
{
    file_view view;
    const file_state state = decrypted_here ? state_of_file(fd, status, view) : file_state::sealed;
    if (!finishable(state)) {
        faults.push_back({name, unfinishable(state)});
        return false;
    }
    const std::uint64_t size = plain_now(state) ? plain_size : sealed_size;
    if (static_cast<std::uint64_t>(status.st_size) != size) {
        faults.push_back({name, "size " + std::to_string(status.st_size) + ", the manifest says " +
                                    expected_size_text(size, state)});
        return false;
    }
    sha256_digest digest;
    std::uint64_t length = 0;
    std::string why;
    if (hash_in_state(fd, status, state, view, digest, length, why) != 0) {
        faults.push_back({name, why});
        return false;
    }
    if (length != size || digest != (plain_now(state) ? plain : sealed)) {
        faults.push_back({name, state == file_state::sealed
                                    ? "sealed bytes differ from the manifest"
                                : plain_now(state) ? "decrypted bytes differ from the manifest"
                                                   : "part decrypted, and its bytes "
                                                     "sealed again differ from the "
                                                     "manifest"});
        return false;
    }
    return true;
}

// Each file that matches is remembered, by inode, for the second look.
class camera_check : public content_check {
  public:
    void file(const manifest_entry &e, int fd, const struct stat &status, const std::string &name,
              fault_list &faults) override
    {
        const bool decrypted_here = is_decrypted_path(e.path);
        if (check_contents(fd, status, decrypted_here ? manifest_sealed_size(e.size) : e.size,
                           e.sealed, e.size, e.plain, decrypted_here, name, faults))
            accept(accepted.entries[index_of(e)], status);
    }

    void image(const manifest_image &image, int fd, const struct stat &status,
               const std::string &name, fault_list &faults) override
    {
        if (image.trailer != camera_takes_trailer()) {
            faults.push_back({name, image.trailer
                                        ? "sealed with an image trailer, which this "
                                          "camera (with the package verifier) does not take"
                                        : "sealed without an image trailer, which this "
                                          "camera (without the package verifier) needs"});
            return;
        }
        if (check_contents(fd, status, image.sealed_size, image.sealed, image.plain_size,
                           image.plain, true, name, faults))
            accept(accepted.image, status);
    }
};

// Reads the whole manifest file, decrypting it unless an earlier run did.
int read_manifest(int setup_fd, const std::string &name, std::string &text, struct stat &status,
                  fault_list &faults)
{
    struct stat seen;
    if (fstatat(setup_fd, manifest_name, &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        faults.push_back({name, err == ENOENT
                                    ? std::string("missing: the package is not signed")
                                    : std::string("cannot be looked at: ") + std::strerror(err)});
        return -1;
    }
    if (!S_ISREG(seen.st_mode)) {
        faults.push_back({name, "not a file"});
        return -1;
    }
    if (static_cast<std::uint64_t>(seen.st_size) > sealed_manifest_cap) {
        faults.push_back({name, "larger than " + std::to_string(manifest_size_cap) + " bytes"});
        return -1;
    }
    const unique_fd fd(open_seen_regular(setup_fd, manifest_name, seen));
    if (fd.get() < 0 || fstat(fd.get(), &status) != 0) {
        const int err = errno;
        faults.push_back({name, std::string("cannot be opened: ") + std::strerror(err)});
        return -1;
    }
    // The manifest's state as the decryption's: a run may have been
    // stopped inside it too.
    file_view view;
    const file_state state = state_of_file(fd.get(), status, view);
    if (!finishable(state)) {
        faults.push_back({name, unfinishable(state)});
        return -1;
    }
    std::string bytes;
    std::string why;
    const sealed_sink append = [&bytes](const unsigned char *data, std::size_t n) {
        bytes.append(reinterpret_cast<const char *>(data), n);
        return 0;
    };
    if (state == file_state::in_progress) {
        if (sealed_again(fd.get(), status, view, append, why) != 0) {
            faults.push_back({name, why});
            return -1;
        }
    } else {
        bytes.assign(static_cast<std::size_t>(status.st_size), '\0');
        if (read_all_at(fd.get(), reinterpret_cast<unsigned char *>(&bytes[0]), bytes.size(), 0,
                        why) != 0) {
            faults.push_back({name, why});
            return -1;
        }
    }
    if (plain_now(state)) {
        text = std::move(bytes);
        return 0;
    }
    text.assign(bytes.size() + sealed_block, '\0');
    const long length =
        cbc_decrypt(package_key, package_iv, reinterpret_cast<const unsigned char *>(bytes.data()),
                    bytes.size(), reinterpret_cast<unsigned char *>(&text[0]));
    if (length < 0) {
        ERR_clear_error();
        faults.push_back({name, "does not decrypt under this camera's package key: damaged, or "
                                "sealed for another camera"});
        return -1;
    }
    text.resize(static_cast<std::size_t>(length));
    return 0;
}

int refuse(const fault_list &faults)
{
    for (const manifest_fault &f : faults)
        to_stdout("Package fault: %s: %s\n", f.path.c_str(), f.what.c_str());
    to_stdout("Package refused: %zu %s against the signed manifest; nothing was changed\n",
              faults.size(), faults.size() == 1 ? "fault" : "faults");
    return -1;
}

} // namespace

int load_trusted_keys(keyring &ring, std::string &why)
{
    return keyring_add_pem(std::string_view(trusted_keys_pem, trusted_keys_pem_length), ring, why);
}

namespace {

int verify_staged_package()
{
    if (refuse_unless_root_only() != 0)
        return -1;
    fault_list faults;
    const std::string manifest_path = std::string(staging_dir) + "/" + manifest_name;
    accepted = accepted_package();
    keyring keys;
    std::string why;
    if (load_trusted_keys(keys, why) != 0) {
        faults.push_back({"built-in trusted keys", why});
        return refuse(faults);
    }
    const int setup_fd =
        open(staging_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (setup_fd < 0) {
        const int err = errno;
        faults.push_back({staging_dir, std::string("cannot be opened: ") + std::strerror(err)});
        return refuse(faults);
    }
    const unique_fd setup(setup_fd);
    std::string text;
    struct stat manifest_status;
    if (read_manifest(setup.get(), manifest_path, text, manifest_status, faults) != 0)
        return refuse(faults);
    manifest &m = accepted.m;
    if (manifest_read(text, keys, m, why) != 0) {
        faults.push_back({manifest_path, why});
        return refuse(faults);
    }
    accepted.entries.assign(m.entries.size(), looked_entry());
    check_binding(m, manifest_path, package_key, package_iv, faults);
    if (!faults.empty())
        return refuse(faults);
    // The manifest is decrypted like any file: to what was read here.
    sha256_digest text_digest;
    if (EVP_Digest(text.data(), text.size(), text_digest.data(), nullptr, EVP_sha256(), nullptr) !=
        1) {
        faults.push_back({manifest_path, "cannot be hashed"});
        return refuse(faults);
    }
    accept(accepted.manifest_file, manifest_status);
    accepted.manifest_length = text.size();
    accepted.manifest_plain = text_digest;
    camera_check check;
    check_package_tree(setup.get(), staging_dir, m, check, faults);
    check_package_image(AT_FDCWD, flash_image_path, flash_image_path, m, check, faults);
    // A script that cannot run fails only after every service has stopped.
    for (const char *script : package_scripts) {
        const std::string what = script_fault(m, script);
        if (!what.empty())
            faults.push_back({std::string(staging_dir) + "/" + script, what});
    }
    return faults.empty() ? 0 : refuse(faults);
}

} // namespace

int verify_before_changes()
{
    if (build_package_key(&package_key, &package_iv) != 0)
        return -1;
    crypto_setup();
    return verify_package() == 0 ? 0 : package_refused_status;
}

bool records_required()
{
    return true;
}

int verify_package()
{
    // The records tell which files an earlier run decrypted or left part
    // decrypted; they are looked at, never changed, before the run begins.
    if (open_records_to_look(records_path) != 0) {
        // None yet: every file is as the package brought it.
    }
    const int result = verify_staged_package();
    close_records();
    package_verified = result == 0;
    return result;
}

namespace {

int changed_files = 0;

constexpr const char not_accepted[] = "not a file the verification accepted, left as it is";
constexpr const char plain_differs[] = "its plaintext differs from the signed manifest";
constexpr const char decryption_failed[] = "its decryption failed";

void report_changed(const char *path, const std::string &what)
{
    changed_files++;
    to_stdout("Package changed after verification: %s: %s\n", path, what.c_str());
}

// Names an accepted entry, once.
void report(looked_entry &entry, const char *path, const std::string &what)
{
    if (entry.state == look::reported)
        return;
    entry.state = look::reported;
    report_changed(path, what);
}

std::string not_accepted_as(const char *type)
{
    return std::string(type) + " the verification did not accept, left as it is";
}

bool same_file(const looked_entry &entry, const struct stat &status)
{
    return entry.dev == static_cast<std::uint64_t>(status.st_dev) &&
           entry.ino == static_cast<std::uint64_t>(status.st_ino);
}

// What an accepted file's plaintext must be: a file left plaintext as it
// was verified, any other as decrypted.
struct plaintext {
    std::uint64_t length;
    const sha256_digest *digest;
};

plaintext plaintext_of(const manifest_entry &e)
{
    return {e.size, is_decrypted_path(e.path) ? &e.plain : &e.sealed};
}

// The accepted file the decryption opens as path, with its plaintext; null
// when the verification accepted none of that name.
looked_entry *accepted_file(const char *path, plaintext &plain)
{
    if (std::strcmp(path, flash_image_path) == 0) {
        plain = {accepted.m.image.plain_size, &accepted.m.image.plain};
        return accepted.m.image.present ? &accepted.image : nullptr;
    }
    const std::size_t top = std::strlen(staging_dir);
    if (std::strncmp(path, staging_dir, top) != 0 || path[top] != '/')
        return nullptr;
    const std::string_view rel(path + top + 1);
    if (rel == manifest_name) {
        plain = {accepted.manifest_length, &accepted.manifest_plain};
        return &accepted.manifest_file;
    }
    const manifest_entry *e = find_entry(accepted.m, rel);
    if (e == nullptr || e->type != manifest_type::file)
        return nullptr;
    plain = plaintext_of(*e);
    return &accepted.entries[index_of(*e)];
}

// What differs between the entry met and the one accepted under its name
// (listed null: the manifest itself); empty when nothing does.
std::string difference(const walk_entry &w, const looked_entry &entry, const manifest_entry *listed)
{
    constexpr const char accepted_as[] = "the verification accepted";
    if (listed == nullptr) {
        if (w.kind != walk_kind::regular)
            return std::string(type_name(w.status.st_mode)) + ", " + accepted_as + " a file";
        return same_file(entry, w.status) ? std::string() : std::string(not_accepted);
    }
    std::string what = type_difference(w.status.st_mode, *listed, accepted_as);
    if (!what.empty())
        return what;
    if (listed->type == manifest_type::file && !same_file(entry, w.status))
        return not_accepted;
    std::string target;
    if (listed->type == manifest_type::link && read_link_target(w, target, what) != 0)
        return what;
    return attribute_difference(w.status.st_mode, target, *listed, accepted_as);
}

// A file left plaintext is hashed again whole, as the verification hashed
// it: the decryption never reads it.
void look_at_plain_file(const walk_entry &w, const manifest_entry &listed, looked_entry &entry)
{
    struct stat status;
    walk_fault fault = walk_fault::cannot_open;
    const unique_fd fd(
        open_seen_inode(w.dir, w.name, w.status, walk_open::read_only, status, fault));
    sha256_digest digest;
    std::uint64_t length = 0;
    if (!fd.valid() || sha256_of_file(fd.get(), status, digest, length) != 0) {
        const int err = errno;
        report(entry, w.path.c_str(),
               fault == walk_fault::changed ? std::string(not_accepted)
                                            : std::string("cannot be read: ") + std::strerror(err));
        return;
    }
    const plaintext plain = plaintext_of(listed);
    if (length != plain.length || digest != *plain.digest)
        report(entry, w.path.c_str(), plain_differs);
    else
        entry.state = look::confirmed;
}

// Whether an accepted file of the same inode and plaintext was decrypted or
// read as accepted: a file of several names is decrypted under one of them.
// Only asked after the walk, of the few files it did not confirm.
bool twin_confirmed(const looked_entry &entry, const plaintext &plain)
{
    const auto twin = [&](const looked_entry &other, const plaintext &other_plain) {
        return other.state == look::confirmed && &other != &entry && other.dev == entry.dev &&
               other.ino == entry.ino && other_plain.length == plain.length &&
               *other_plain.digest == *plain.digest;
    };
    const manifest &m = accepted.m;
    if (twin(accepted.manifest_file, {accepted.manifest_length, &accepted.manifest_plain}) ||
        (m.image.present && twin(accepted.image, {m.image.plain_size, &m.image.plain})))
        return true;
    for (std::size_t i = 0; i < m.entries.size(); i++)
        if (m.entries[i].type == manifest_type::file &&
            twin(accepted.entries[i], plaintext_of(m.entries[i])))
            return true;
    return false;
}

// Whether the directory that holds path was walked into: what is below one
// that is missing or was named is not named again.
bool parent_entered(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return true;
    const manifest_entry *parent = find_entry(accepted.m, std::string_view(path).substr(0, slash));
    return parent != nullptr && accepted.entries[index_of(*parent)].state == look::entered;
}

// An accepted file after the decryption: never met, or met and not
// decrypted (or read) to its plaintext.
void look_back(looked_entry &entry, const std::string &path, const plaintext &plain)
{
    if (entry.state == look::unmet)
        report(entry, path.c_str(), "missing: the verification accepted a file");
    else if (entry.state == look::met && !twin_confirmed(entry, plain))
        report(entry, path.c_str(), decryption_failed);
}

// The flash image, when the decryption never met it: it is not a regular
// file, or it is a name of a staged file decrypted already.
void look_back_at_image()
{
    const manifest_image &image = accepted.m.image;
    struct stat status;
    if (!image.present || accepted.image.state != look::unmet)
        return;
    if (lstat(flash_image_path, &status) != 0) {
        const int err = errno;
        report(accepted.image, flash_image_path,
               err == ENOENT ? "missing: the verification accepted a file" : decryption_failed);
    } else if (!S_ISREG(status.st_mode)) {
        report(accepted.image, flash_image_path,
               std::string(type_name(status.st_mode)) + ", the verification accepted a file");
    } else if (!same_file(accepted.image, status)) {
        report(accepted.image, flash_image_path, not_accepted);
    } else if (!twin_confirmed(accepted.image, {image.plain_size, &image.plain})) {
        report(accepted.image, flash_image_path, decryption_failed);
    }
}

// Names whatever the verification accepted that the decryption did not
// find as accepted.
void look_back_at_package()
{
    const std::string top = std::string(staging_dir) + "/";
    look_back(accepted.manifest_file, top + manifest_name,
              {accepted.manifest_length, &accepted.manifest_plain});
    const std::vector<manifest_entry> &entries = accepted.m.entries;
    for (std::size_t i = 0; i < entries.size(); i++) {
        const manifest_entry &e = entries[i];
        looked_entry &entry = accepted.entries[i];
        if (entry.state == look::unmet && parent_entered(e.path))
            report(entry, (top + e.path).c_str(),
                   std::string("missing: the verification accepted ") + type_name(e.type));
        else if (entry.state == look::met && e.type == manifest_type::file)
            look_back(entry, top + e.path, plaintext_of(e));
    }
    if (accepted.image.state == look::unmet)
        look_back_at_image();
    else
        look_back(accepted.image, flash_image_path,
                  {accepted.m.image.plain_size, &accepted.m.image.plain});
}

} // namespace

bool recheck_active()
{
    return package_verified;
}

walk_step recheck_entry(const walk_entry &w)
{
    if (!package_verified)
        return walk_step::go_on;
    const char *path = w.path.c_str();
    const bool is_manifest = w.depth == 0 && w.rel == manifest_name;
    const manifest_entry *listed = is_manifest ? nullptr : find_entry(accepted.m, w.rel);
    if (!is_manifest && listed == nullptr) {
        report_changed(path, w.kind == walk_kind::regular
                                 ? std::string(not_accepted)
                                 : not_accepted_as(type_name(w.status.st_mode)));
        return walk_step::skip_below;
    }
    // From here on, listed is null for the manifest alone.
    looked_entry &entry =
        listed == nullptr ? accepted.manifest_file : accepted.entries[index_of(*listed)];
    const manifest_type type = listed == nullptr ? manifest_type::file : listed->type;
    const std::string what = difference(w, entry, listed);
    if (!what.empty())
        report(entry, path, what);
    if (entry.state == look::reported)
        return walk_step::skip_below;
    if (entry.state == look::unmet)
        entry.state = type == manifest_type::directory ? look::entered
                      : type == manifest_type::link    ? look::confirmed
                                                       : look::met;
    if (listed != nullptr && type == manifest_type::file && !is_decrypted_path(w.rel))
        look_at_plain_file(w, *listed, entry);
    return entry.state == look::reported ? walk_step::skip_below : walk_step::go_on;
}

void recheck_trouble(const walk_problem &p)
{
    // The top and a listing cut short leave accepted names unmet: named at
    // the end.
    if (!package_verified || p.rel.empty() || p.fault == walk_fault::cannot_read)
        return;
    if (p.rel == manifest_name || find_entry(accepted.m, p.rel) != nullptr)
        return;
    report_changed(p.path.c_str(), not_accepted_as("an entry"));
}

plain_recheck::plain_recheck() : ctx_(EVP_MD_CTX_new())
{
}

int plain_recheck::start(const struct stat &status, const char *path)
{
    path_ = path;
    active_ = package_verified;
    if (!active_)
        return 0;
    plaintext plain{};
    file_ = accepted_file(path, plain);
    if (file_ == nullptr || !same_file(*file_, status)) {
        if (file_ != nullptr)
            report(*file_, path, not_accepted);
        else
            report_changed(path, not_accepted);
        active_ = false;
        return -1;
    }
    if (file_->state == look::unmet)
        file_->state = look::met;
    expected_ = *plain.digest;
    left_ = plain.length;
    hashing_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
    return 0;
}

void plain_recheck::add(const unsigned char *data, std::size_t length)
{
    const std::size_t counted = length < left_ ? length : static_cast<std::size_t>(left_);
    if (hashing_ && counted > 0)
        hashing_ = EVP_DigestUpdate(ctx_.get(), data, counted) == 1;
    left_ -= counted;
}

void plain_recheck::finish()
{
    if (!active_)
        return;
    sha256_digest digest;
    if (!hashing_ || left_ != 0 || EVP_DigestFinal_ex(ctx_.get(), digest.data(), nullptr) != 1 ||
        digest != expected_)
        report(*file_, path_, plain_differs);
    else if (file_->state == look::met)
        file_->state = look::confirmed;
    hashing_ = false;
}

void plain_recheck::whole_file(int fd, const struct stat &status)
{
    if (!active_)
        return;
    sha256_digest digest;
    std::uint64_t length = 0;
    if (sha256_of_file(fd, status, digest, length) != 0 || length != left_ || digest != expected_)
        report(*file_, path_, plain_differs);
    else if (file_->state == look::met)
        file_->state = look::confirmed;
    hashing_ = false;
}

int recheck_summary()
{
    if (package_verified)
        look_back_at_package();
    if (changed_files > 0)
        to_stdout("Package refused: %d file%s changed between verification and decryption; no "
                  "hand-off\n",
                  changed_files, changed_files == 1 ? "" : "s");
    return changed_files;
}
