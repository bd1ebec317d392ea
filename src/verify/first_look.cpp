// The first look (decrypt/verification.hpp), in a pkg-unpack built with
// trusted keys (PKG_TRUSTED_KEYS): before the run changes anything, the
// manifest's signature, then every entry below the staging directory, then
// the flash image. What it accepts is kept by name, each file with its
// inode, for the second look (second_look.cpp) to compare the decryption with.

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "base/handles.hpp"
#include "base/io.hpp"
#include "base/output.hpp"
#include "base/walk.hpp"
#include "decrypt/flash_image.hpp"
#include "decrypt/package.hpp"
#include "decrypt/verification.hpp"
#include "format/camera.hpp"
#include "format/cbc.hpp"
#include "manifest/manifest.hpp"
#include "manifest/tree.hpp"
#include "state/mark.hpp"
#include "state/records.hpp"
#include "verify/accepted.hpp"
#include "verify/binding.hpp"
#include "verify/ownership.hpp"
#include "verify/trusted_keys.hpp"

namespace {

// The manifest as sealed: its padding and no more.
constexpr std::size_t sealed_manifest_cap = manifest_size_cap + sealed_block;

constexpr int block = sealed_block;

// Reads exactly length bytes at offset.
expected<void> read_all_at(int fd, unsigned char *data, std::size_t length, off_t offset)
{
    const long n = read_full_at(fd, data, static_cast<long>(length), offset);
    if (n == static_cast<long>(length))
        return {};
    return errno_error(n < 0 ? errno : EIO, "cannot be read");
}

using sealed_sink = std::function<int(const unsigned char *, std::size_t)>;

error hash_failed()
{
    return error{0, "cannot be checked: the hash failed", {}};
}

// Hands the file of a run stopped inside it to sink as sealed: the part
// before the chunk is plaintext, encrypted again from the IV; in the chunk,
// the pages state_of_file found written are encrypted again from the block
// before them; the rest is as the package brought it. CBC encryption of the
// plaintext gives the sealed bytes back exactly, so they are the sealed ones
// when, and only when, the file holds what resuming turns into the signed
// plaintext.
expected<void> sealed_again(int fd, const struct stat &status, const file_view &view,
                            const sealed_sink &sink)
{
    const decrypt_record &r = view.r;
    const io_buffer buffer = make_io_buffer(decrypt_chunk_size);
    cipher_ctx_ptr cipher(EVP_CIPHER_CTX_new());
    if (!buffer || !cipher)
        return error{0, "cannot be checked: out of memory", {}};
    unsigned char chain[block];
    std::memcpy(chain, package_iv, block);
    for (std::int64_t at = 0; at < r.chunk_at;) {
        const int n = static_cast<int>(r.chunk_at - at < decrypt_chunk_size ? r.chunk_at - at
                                                                            : decrypt_chunk_size);
        expected<void> got =
            read_all_at(fd, buffer.get(), static_cast<std::size_t>(n), static_cast<off_t>(at));
        if (!got)
            return got;
        if (cbc_encrypt_blocks(cipher.get(), package_key, chain, buffer.get(), n) != 0) {
            ERR_clear_error();
            return error{0, "cannot be checked: the cipher failed", {}};
        }
        if (sink(buffer.get(), static_cast<std::size_t>(n)) != 0)
            return hash_failed();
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
            return error{0, "cannot be checked: the cipher failed", {}};
        }
    }
    if (sink(chunk, static_cast<std::size_t>(r.chunk_length)) != 0)
        return hash_failed();
    const std::int64_t size = status.st_size;
    for (std::int64_t at = static_cast<std::int64_t>(r.chunk_at) + r.chunk_length; at < size;) {
        const int n =
            static_cast<int>(size - at < decrypt_chunk_size ? size - at : decrypt_chunk_size);
        expected<void> got =
            read_all_at(fd, buffer.get(), static_cast<std::size_t>(n), static_cast<off_t>(at));
        if (!got)
            return got;
        if (sink(buffer.get(), static_cast<std::size_t>(n)) != 0)
            return hash_failed();
        at += n;
    }
    return {};
}

// Hashes the open file as it must hash in state: the sealed bytes, the
// plaintext, or for a file in progress its decrypted part encrypted again
// along the chain, with the rest as it is.
expected<void> hash_in_state(int fd, const struct stat &status, file_state state,
                             const file_view &view, sha256_digest &digest, std::uint64_t &length)
{
    if (state != file_state::in_progress) {
        // Sealed or decrypted, the file's bytes are what the manifest hashed.
        if (sha256_of_file(fd, status, digest, length) != 0)
            return errno_error(errno, "cannot be read");
        return {};
    }
    md_ctx_ptr md(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
        return error{0, "cannot be checked: out of memory", {}};
    const sealed_sink add = [&md](const unsigned char *data, std::size_t n) {
        return EVP_DigestUpdate(md.get(), data, n) == 1 ? 0 : -1;
    };
    expected<void> sealed = sealed_again(fd, status, view, add);
    if (!sealed)
        return sealed;
    if (EVP_DigestFinal_ex(md.get(), digest.data(), nullptr) != 1)
        return hash_failed();
    length = static_cast<std::uint64_t>(status.st_size);
    return {};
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

std::string expected_size_text(std::uint64_t size, file_state state)
{
    return std::to_string(size) + (plain_now(state) ? " decrypted" : " sealed");
}

// Compares the open file, in the state it is in, with the two sizes and
// hashes given. Returns true when it matches, else adds the fault.
[[nodiscard]] bool check_contents(const records &looked, int fd, const struct stat &status,
                                  std::uint64_t sealed_size, const sha256_digest &sealed,
                                  std::uint64_t plain_size, const sha256_digest &plain,
                                  bool decrypted_here, const std::string &name, fault_list &faults)
{
    file_view view;
    const file_state state =
        decrypted_here ? state_of_file(looked, fd, status, view) : file_state::sealed;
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
    const expected<void> hashed = hash_in_state(fd, status, state, view, digest, length);
    if (!hashed) {
        faults.push_back({name, hashed.fault().describe()});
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
    camera_check(accepted_package &accepted, const records &looked)
        : accepted_(accepted), looked_(looked)
    {
    }

    void file(const manifest_entry &e, int fd, const struct stat &status, const std::string &name,
              fault_list &faults) override
    {
        const bool decrypted_here = is_decrypted_path(e.path);
        if (check_contents(looked_, fd, status,
                           decrypted_here ? manifest_sealed_size(e.size) : e.size, e.sealed, e.size,
                           e.plain, decrypted_here, name, faults))
            accepted_.entry_of(e).accept(status);
    }

    void image(const manifest_image &image, int fd, const struct stat &status,
               const std::string &name, fault_list &faults) override
    {
        if (image.trailer != camera_strips_image_trailer()) {
            faults.push_back({name, image.trailer
                                        ? "sealed with an image trailer, which this "
                                          "camera (with the package verifier) does not take"
                                        : "sealed without an image trailer, which this "
                                          "camera (without the package verifier) needs"});
            return;
        }
        if (check_contents(looked_, fd, status, image.sealed_size, image.sealed, image.plain_size,
                           image.plain, true, name, faults))
            accepted_.image.accept(status);
    }

  private:
    accepted_package &accepted_;
    const records &looked_;
};

// Reads the whole manifest file, decrypting it unless an earlier run did.
[[nodiscard]] int read_manifest(const records &looked, int setup_fd, const std::string &name,
                                std::string &text, struct stat &status, fault_list &faults)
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
    const file_state state = state_of_file(looked, fd.get(), status, view);
    if (!finishable(state)) {
        faults.push_back({name, unfinishable(state)});
        return -1;
    }
    std::string bytes;
    const sealed_sink append = [&bytes](const unsigned char *data, std::size_t n) {
        bytes.append(reinterpret_cast<const char *>(data), n);
        return 0;
    };
    expected<void> got;
    if (state == file_state::in_progress) {
        got = sealed_again(fd.get(), status, view, append);
    } else {
        bytes.assign(static_cast<std::size_t>(status.st_size), '\0');
        got = read_all_at(fd.get(), reinterpret_cast<unsigned char *>(&bytes[0]), bytes.size(), 0);
    }
    if (!got) {
        faults.push_back({name, got.fault().describe()});
        return -1;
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

[[nodiscard]] int refuse(const fault_list &faults)
{
    for (const manifest_fault &f : faults)
        to_stdout("Package fault: %s: %s\n", f.path.c_str(), f.what.c_str());
    to_stdout("Package refused: %zu %s against the signed manifest; nothing was changed\n",
              faults.size(), faults.size() == 1 ? "fault" : "faults");
    return -1;
}

// Verifies the staged package against its manifest, with the key material
// built, into accepted. Prints one line per fault and a last line that says
// the package was refused, and returns -1; returns 0 when the package is as
// signed.
[[nodiscard]] int verify_staged_package(accepted_package &accepted, const records &looked)
{
    if (refuse_unless_root_only() != 0)
        return -1;
    fault_list faults;
    const std::string manifest_path = std::string(staging_dir) + "/" + manifest_name;
    keyring keys;
    std::string why;
    if (keyring_add_pem(std::string_view(trusted_keys_pem, trusted_keys_pem_length), keys, why) !=
        0) {
        faults.push_back({"built-in trusted keys", why});
        return refuse(faults);
    }
    const unique_fd setup(
        open(staging_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!setup.valid()) {
        const int err = errno;
        faults.push_back({staging_dir, std::string("cannot be opened: ") + std::strerror(err)});
        return refuse(faults);
    }
    std::string text;
    struct stat manifest_status;
    if (read_manifest(looked, setup.get(), manifest_path, text, manifest_status, faults) != 0)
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
    accepted.manifest_file.accept(manifest_status);
    accepted.manifest_length = text.size();
    accepted.manifest_plain = text_digest;
    camera_check check(accepted, looked);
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

void accepted_package_free::operator()(accepted_package *accepted) const
{
    delete accepted;
}

int verify_before_changes(accepted_ptr &accepted)
{
    if (build_package_key(&package_key, &package_iv) != 0)
        return -1;
    crypto_setup();
    // The records tell which files an earlier run decrypted or left part
    // decrypted; they are looked at, never changed, before the run begins.
    // None yet: every file is as the package brought it.
    records looked;
    // None to look at: every file is then as the package brought it.
    static_cast<void>(open_records_to_look(looked, records_path));
    accepted_ptr verified(new accepted_package());
    const int result = verify_staged_package(*verified, looked);
    close_records(looked);
    if (result != 0)
        return 1;
    accepted = std::move(verified);
    return 0;
}

bool records_required()
{
    return true;
}
