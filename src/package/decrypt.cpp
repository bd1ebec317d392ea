#include <cstdio>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "package/alloc.hpp"
#include "package/file_io.hpp"
#include "package/handles.hpp"
#include "package/package.hpp"

namespace {

constexpr int image_trailer_length = 8;
constexpr int output_margin = 64;
constexpr mode_t fallback_mode = 0755;

void restore_mode(const char *path, mode_t mode)
{
    if (chmod(path, mode & 07777) != 0)
        chmod(path, fallback_mode);
}

// Decrypts cipher_length bytes of in into out. Returns the plaintext length,
// or -1 after dumping the library's error queue.
int decrypt_bytes(const unsigned char *in, int cipher_length, unsigned char *out)
{
    cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
    int update_count = 0;
    int final_count = 0;
    bool ok = ctx != nullptr;
    if (ok) {
        EVP_CIPHER_CTX_set_padding(ctx.get(), 1);
        ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, package_key,
                                package_iv) == 1;
    }
    // A negative length (a flash image shorter than its trailer) never
    // reaches the cipher.
    ok = ok && cipher_length >= 0 && package_key != nullptr && package_iv != nullptr;
    ok = ok && EVP_DecryptUpdate(ctx.get(), out, &update_count, in, cipher_length) == 1;
    ok = ok && EVP_DecryptFinal_ex(ctx.get(), out + update_count, &final_count) == 1;
    if (!ok) {
        ERR_print_errors_fp(stderr);
        return -1;
    }
    return update_count + final_count;
}

} // namespace

void crypto_setup()
{
    // The OpenSSL 3 forms of loading the error texts, registering the
    // algorithms without configuration, then loading the default
    // configuration, in that order.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                            OPENSSL_INIT_NO_LOAD_CONFIG,
                        nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
}

void crypto_teardown()
{
    // Releases the algorithm tables and error texts; the library cannot be
    // set up again in this process afterwards.
    OPENSSL_cleanup();
}

int decrypt_file_in_place(const char *path)
{
    unsigned char *loaded = nullptr;
    int length = 0;
    struct stat status;
    if (load_file(path, &loaded, &length, &status) != 0)
        return -1;
    heap_bytes contents(loaded);

    int cipher_length = length;
    bool removed = false;
    if (std::strcmp(path, flash_image_path) == 0) {
        if (access(package_verifier_path, F_OK) != 0)
            cipher_length = length - image_trailer_length;
        unlink(path);
        removed = true;
    }

    // A removed flash image gets its loaded bytes back: a failed run must
    // not cost the camera its image.
    auto fail = [&]() {
        if (removed && write_whole_file(path, contents.get(), length) == 0)
            restore_mode(path, status.st_mode);
        return -1;
    };

    heap_bytes output(
        static_cast<unsigned char *>(pkg_malloc(static_cast<std::size_t>(length) + output_margin)));
    if (!output) {
        std::puts("Insufficient memory");
        return fail();
    }

    const int plain_length = decrypt_bytes(contents.get(), cipher_length, output.get());
    if (plain_length < 0)
        return fail();
    output.get()[plain_length] = 0;
    if (!removed)
        contents.reset();

    // A valid ciphertext of nothing but padding leaves an empty file.
    const int stored = plain_length > 0 ? store_file(path, output.get(), plain_length)
                                        : write_whole_file(path, output.get(), 0);
    if (stored != 0)
        return fail();
    restore_mode(path, status.st_mode);
    return 0;
}
