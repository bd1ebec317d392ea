/*
 * Checks a staged package against its manifest before the run goes on, reading files and printing
 * faults but writing nothing to them. verify_package loads the built-in keys, opens the staging
 * directory, decrypts the manifest in memory unless it is marked as decrypted, and then has the
 * tree and the flash image checked through a camera_check. Both of its methods end in
 * check_contents, which picks the sealed or the plaintext size and hash by the file's mark. Faults
 * gather in one list, which refuse prints.
 */
#include "package/verify.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <string>
#include <unistd.h>

#include "manifest/tree.hpp"
#include "package/handles.hpp"
#include "package/mark.hpp"
#include "package/package.hpp"
#include "package/trusted_keys.hpp"

namespace {

// The manifest as sealed: its padding and no more.
constexpr std::size_t sealed_manifest_cap = manifest_size_cap + 16;

// Whether this camera strips an image trailer: only without the verifier.
bool camera_takes_trailer()
{
    // F_OK asks for existence alone, so a verifier that is there but cannot be executed still
    // counts as present.
    return access(package_verifier_path, F_OK) != 0;
}

std::string expected_size_text(std::uint64_t size, file_state state)
{
    return std::to_string(size) + (state == file_state::sealed ? " sealed" : " decrypted");
}

// Compares the open file, in the state it is in, with the two sizes and
// hashes given.
void check_contents(int fd, const struct stat &status, std::uint64_t sealed_size,
                    const sha256_digest &sealed, std::uint64_t plain_size,
                    const sha256_digest &plain, bool decrypted_here, const std::string &name,
                    fault_list &faults)
{
    // The mark is looked up just for files that this camera decrypts; any other file is compared
    // as sealed, whatever its marks.
    const file_state state = decrypted_here ? state_of_file(fd, status) : file_state::sealed;
    const std::uint64_t size = state == file_state::sealed ? sealed_size : plain_size;
    // A wrong size settles the matter without hashing, and gives one fault instead of two.
    if (static_cast<std::uint64_t>(status.st_size) != size) {
        faults.push_back({name, "size " + std::to_string(status.st_size) + ", the manifest says " +
                                    expected_size_text(size, state)});
        return;
    }
    sha256_digest digest;
    std::uint64_t length = 0;
    // The name and message strings built below may change errno, so it is saved first.
    if (hash_in_state(fd, state, digest, length) != 0) {
        const int err = errno;
        faults.push_back({name, std::string("cannot be read: ") + std::strerror(err)});
        return;
    }
    // The length hashed is compared again, since the file may have grown or shrunk after status
    // was taken.
    if (length != size || digest != (state == file_state::sealed ? sealed : plain))
        faults.push_back({name, state == file_state::sealed
                                    ? "sealed bytes differ from the manifest"
                                    : "decrypted bytes differ from the manifest"});
}

class camera_check : public content_check {
  public:
    void file(const manifest_entry &e, int fd, const struct stat &status, const std::string &name,
              fault_list &faults) override
    {
        const bool decrypted_here = manifest_path_decrypted(e.path);
        // A file that is not decrypted here has no padding, so its sealed size is e.size itself,
        // and its bytes as they lie must hash to e.sealed.
        check_contents(fd, status, decrypted_here ? manifest_sealed_size(e.size) : e.size, e.sealed,
                       e.size, e.plain, decrypted_here, name, faults);
    }

    void image(const manifest_image &image, int fd, const struct stat &status,
               const std::string &name, fault_list &faults) override
    {
        // Both must agree: an image with a trailer needs a camera without the verifier, one
        // without a trailer a camera that has it. On a mismatch the contents are not hashed.
        if (image.trailer != camera_takes_trailer()) {
            faults.push_back({name, image.trailer
                                        ? "sealed with an image trailer, which this "
                                          "camera (with the package verifier) does not take"
                                        : "sealed without an image trailer, which this "
                                          "camera (without the package verifier) needs"});
            return;
        }
        check_contents(fd, status, image.sealed_size, image.sealed, image.plain_size, image.plain,
                       true, name, faults);
    }
};

// Reads the whole manifest file, decrypting it unless an earlier run did.
int read_manifest(int setup_fd, const std::string &name, std::string &text, fault_list &faults)
{
    struct stat seen;
    // The link itself is examined, not its target, so a manifest that is a symbolic link ends as
    // "not a file" below.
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
    // CBC padding adds 1 to 16 bytes: 32 bytes of plaintext seal to 48. The limit therefore lies
    // 16 above the plaintext cap that the message names.
    if (static_cast<std::uint64_t>(seen.st_size) > sealed_manifest_cap) {
        faults.push_back({name, "larger than " + std::to_string(manifest_size_cap) + " bytes"});
        return -1;
    }
    const unique_fd fd(open_seen_regular(setup_fd, manifest_name, seen));
    struct stat status;
    if (fd.get() < 0 || fstat(fd.get(), &status) != 0) {
        const int err = errno;
        faults.push_back({name, std::string("cannot be opened: ") + std::strerror(err)});
        return -1;
    }
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    // pread may return less than asked, so the loop goes on from done. A return of 0 before the
    // end means that the file shrank, and is reported as EIO.
    while (done < bytes.size()) {
        const ssize_t n =
            pread(fd.get(), &bytes[done], bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            faults.push_back({name, std::string("cannot be read: ") + std::strerror(err)});
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    // A marked manifest is already plaintext, and decrypting it again would garble it. It still
    // goes through manifest_read with the keys.
    if (state_of_file(fd.get(), status) == file_state::decrypted) {
        text = std::move(bytes);
        return 0;
    }
    cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
    // EVP_DecryptUpdate may write up to one block more than its input, hence the 16 spare bytes.
    text.assign(bytes.size() + 16, '\0');
    int update = 0;
    int final = 0;
    auto *out = reinterpret_cast<unsigned char *>(&text[0]);
    // The order matters: a null context stops the chain at once, and the final call checks the
    // padding. An empty file, or one whose length is no multiple of 16, fails there.
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, package_key, package_iv) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out, &update,
                          reinterpret_cast<const unsigned char *>(bytes.data()),
                          static_cast<int>(bytes.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + update, &final) != 1) {
        // Empties OpenSSL's error queue, so that a later call does not find this failure in it.
        ERR_clear_error();
        faults.push_back({name, "does not decrypt under this camera's package key: damaged, or "
                                "sealed for another camera"});
        return -1;
    }
    // Drops the padding and the spare room. With 48 sealed bytes holding 40, update is 32 and
    // final is 8, so text ends at 40.
    text.resize(static_cast<std::size_t>(update) + static_cast<std::size_t>(final));
    return 0;
}

// Returns -1 in every case, so that callers can return its result directly. They call it with at
// least one fault in the list.
int refuse(const fault_list &faults)
{
    for (const manifest_fault &f : faults)
        std::printf("Package fault: %s: %s\n", f.path.c_str(), f.what.c_str());
    std::printf("Package refused: %zu %s against the signed manifest; nothing was changed\n",
                faults.size(), faults.size() == 1 ? "fault" : "faults");
    return -1;
}

} // namespace

// The mark alone decides; the contents are not looked at, and a file without a mark counts as
// sealed.
file_state state_of_file(int fd, const struct stat &status)
{
    // A file in progress (part decrypted by a run that was stopped) comes
    // with the resume records.
    return has_decrypted_mark(fd, status) ? file_state::decrypted : file_state::sealed;
}

// The state changes nothing here; the caller uses it to choose which hash to compare with. On
// failure the caller reads errno.
int hash_in_state(int fd, file_state, sha256_digest &digest, std::uint64_t &length)
{
    // Sealed or decrypted, the file's bytes are what the manifest hashed.
    return sha256_of_file(fd, digest, length);
}

int load_trusted_keys(keyring &ring, std::string &why)
{
    return keyring_add_pem(std::string_view(trusted_keys_pem, trusted_keys_pem_length), ring, why);
}

int verify_package()
{
    fault_list faults;
    const std::string manifest_path = std::string(staging_dir) + "/" + manifest_name;
    keyring keys;
    std::string why;
    // Keys, directory and manifest each end the check at their first fault, because the next step
    // cannot work without them.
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
    // Takes ownership once the descriptor is known to be valid, and closes it on every return
    // below.
    const unique_fd setup(setup_fd);
    std::string text;
    if (read_manifest(setup.get(), manifest_path, text, faults) != 0)
        return refuse(faults);
    manifest m;
    if (manifest_read(text, keys, m, why) != 0) {
        faults.push_back({manifest_path, why});
        return refuse(faults);
    }
    camera_check check;
    check_package_tree(setup.get(), staging_dir, m, check, faults);
    // Runs even when the tree had faults, so that one refusal lists those of both.
    check_package_image(AT_FDCWD, flash_image_path, flash_image_path, m, check, faults);
    return faults.empty() ? 0 : refuse(faults);
}
