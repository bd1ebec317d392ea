#include <cerrno>
#include <climits>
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
#include "package/io.hpp"
#include "package/mark.hpp"
#include "package/package.hpp"
#include "package/signal_hold.hpp"
#include "package/walk.hpp"

namespace {

constexpr int image_trailer_length = 8;
constexpr int block_size = 16;
constexpr mode_t fallback_mode = 0755;

void restore_mode(int fd, mode_t mode)
{
    if (pkg_fchmod(fd, mode & 07777) != 0)
        pkg_fchmod(fd, fallback_mode);
}

int fail_cipher()
{
    ERR_print_errors_fp(stderr);
    return -1;
}

bool cipher_init(EVP_CIPHER_CTX *ctx, bool encrypt, const unsigned char *iv, int padding)
{
    const int ok = encrypt ? EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, package_key, iv)
                           : EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, package_key, iv);
    if (ok != 1)
        return false;
    EVP_CIPHER_CTX_set_padding(ctx, padding);
    return true;
}

// Starts a context set up by cipher_init over with another IV. Unlike a full
// set-up, this allocates nothing.
bool restart(EVP_CIPHER_CTX *ctx, const unsigned char *iv)
{
    return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) == 1;
}

// Reads exactly length bytes at offset, or reports why not and returns -1.
int read_exactly(int fd, unsigned char *data, long length, off_t offset)
{
    const long got = read_at(fd, data, length, offset);
    if (got < 0) {
        print_errno_message("fread fail (%d:%s)\n", errno);
        return -1;
    }
    if (got != length) {
        std::puts("data not complete");
        return -1;
    }
    return 0;
}

// Writes length bytes at offset, or reports why not and returns -1 with
// *written holding what did reach the file.
int write_exactly(int fd, const unsigned char *data, long length, off_t offset, long *written)
{
    if (write_at(fd, data, length, offset, written) != 0) {
        print_errno_message("fwrite fail (%d:%s)\n", errno);
        return -1;
    }
    return 0;
}

// Decides the outcome from the end of the file alone, with the same update
// and final calls as a decryption of the whole file and so the same error
// records: only the last block carries the padding, and a ragged or empty
// tail fails the final call. Returns the plaintext length, or -1 after the
// library's error dump or a read failure report.
int check_last_block(int fd, EVP_CIPHER_CTX *ctx, int cipher_length)
{
    const int ragged = cipher_length % block_size;
    const int tail = ragged != 0 || cipher_length == 0 ? ragged : block_size;
    const int tail_at = cipher_length - tail;
    // The block before the tail is its IV; the first block's is the package IV.
    const int read_from = tail_at >= block_size ? tail_at - block_size : 0;
    unsigned char in[2 * block_size];
    if (read_exactly(fd, in, cipher_length - read_from, read_from) != 0)
        return -1;
    const unsigned char *iv = tail_at >= block_size ? in : package_iv;
    unsigned char out[3 * block_size];
    int update_count = 0;
    int final_count = 0;
    if (!cipher_init(ctx, false, iv, 1) ||
        EVP_DecryptUpdate(ctx, out, &update_count, in + (tail_at - read_from), tail) != 1 ||
        EVP_DecryptFinal_ex(ctx, out + update_count, &final_count) != 1)
        return fail_cipher();
    return tail_at + update_count + final_count;
}

// Writes the ciphertext back after a failure part-way: CBC encryption of the
// plaintext under the same key and IV chain gives the ciphertext again, byte
// for byte. The chunk at chunk_at, whose plaintext is still in buffer and
// whose first chunk_written bytes reached the file, goes first under its own
// IV; then everything before it, read back from the file. ctx is set up for
// encryption beforehand. Reports a failure of its own: the file is then left
// part decrypted.
int encrypt_back(int fd, EVP_CIPHER_CTX *ctx, unsigned char *buffer, int buffer_size,
                 const unsigned char *chunk_iv, int chunk_at, int chunk_length, long chunk_written)
{
    int count = 0;
    long written = 0;
    if (chunk_written > 0) {
        if (!restart(ctx, chunk_iv) ||
            EVP_EncryptUpdate(ctx, buffer, &count, buffer, chunk_length) != 1)
            return fail_cipher();
        if (write_exactly(fd, buffer, chunk_written, chunk_at, &written) != 0)
            return -1;
    }
    if (!restart(ctx, package_iv))
        return fail_cipher();
    int length = 0;
    for (int at = 0; at < chunk_at; at += length) {
        length = chunk_at - at < buffer_size ? chunk_at - at : buffer_size;
        if (read_exactly(fd, buffer, length, at) != 0)
            return -1;
        if (EVP_EncryptUpdate(ctx, buffer, &count, buffer, length) != 1 || count != length)
            return fail_cipher();
        if (write_exactly(fd, buffer, length, at, &written) != 0)
            return -1;
    }
    return 0;
}

// Decrypts the first cipher_length bytes (whole blocks, the last one's padding
// already checked) over themselves, chunk by chunk. A chunk is written back
// only where it was read from, so nothing unread is overwritten and the file
// never grows. On a failure part-way the ciphertext is put back with back, a
// context set up for encryption.
int decrypt_chunks(int fd, EVP_CIPHER_CTX *ctx, EVP_CIPHER_CTX *back, unsigned char *buffer,
                   int buffer_size, int cipher_length)
{
    unsigned char chunk_iv[block_size];
    unsigned char next_iv[block_size];
    std::memcpy(chunk_iv, package_iv, block_size);
    if (!cipher_init(ctx, false, package_iv, 0))
        return fail_cipher();
    int length = 0;
    long written = 0;
    for (int at = 0; at < cipher_length; at += length) {
        length = cipher_length - at < buffer_size ? cipher_length - at : buffer_size;
        if (read_exactly(fd, buffer, length, at) != 0) {
            encrypt_back(fd, back, buffer, buffer_size, chunk_iv, at, length, 0);
            return -1;
        }
        std::memcpy(next_iv, buffer + length - block_size, block_size);
        int count = 0;
        if (EVP_DecryptUpdate(ctx, buffer, &count, buffer, length) != 1 || count != length) {
            fail_cipher();
            encrypt_back(fd, back, buffer, buffer_size, chunk_iv, at, length, 0);
            return -1;
        }
        if (write_exactly(fd, buffer, length, at, &written) != 0) {
            encrypt_back(fd, back, buffer, buffer_size, chunk_iv, at, length, written);
            return -1;
        }
        std::memcpy(chunk_iv, next_iv, block_size);
    }
    return 0;
}

} // namespace

void crypto_setup()
{
    // The OpenSSL 3 forms of loading the error texts, registering the
    // algorithms, then loading the default configuration, in that order.
    // None of them may settle the configuration as "none": that is done once
    // per process, and the last call would then load nothing. A missing file
    // is passed over; one that fails leaves its records in the error queue.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
}

void crypto_teardown()
{
    // Releases the algorithm tables and error texts; the library cannot be
    // set up again in this process afterwards.
    OPENSSL_cleanup();
}

int decrypt_open_file(int fd, const struct stat &status, const char *path)
{
    // Its plaintext could pass for ciphertext: decrypting it again would destroy it.
    if (has_decrypted_mark(fd, status)) {
        std::printf("Already decrypted, left alone: %s\n", path);
        return 0;
    }
    // The length is an int everywhere, the cipher calls included.
    if (status.st_size > INT_MAX) {
        print_errno_message("get file size fail (%d:%s)\n", EFBIG);
        return -1;
    }
    const int length = static_cast<int>(status.st_size);

    // Without the verifier the flash image ends in a trailer that is not
    // ciphertext; the final cut removes it with the padding.
    int cipher_length = length;
    if (std::strcmp(path, flash_image_path) == 0 && access(package_verifier_path, F_OK) != 0)
        cipher_length = length - image_trailer_length;
    // Such a length never reaches the cipher, which would have nothing to say.
    if (cipher_length < 0) {
        std::printf("Flash image shorter than its trailer: %s\n", path);
        return fail_cipher();
    }

    int buffer_size = cipher_length < decrypt_chunk_size ? cipher_length : decrypt_chunk_size;
    // cppcheck takes the later check for a negative length as a bound here.
    // cppcheck-suppress knownConditionTrueFalse
    buffer_size = buffer_size > block_size ? buffer_size : block_size;
    heap_bytes buffer(static_cast<unsigned char *>(pkg_malloc(buffer_size)));
    if (!buffer) {
        std::puts("Insufficient memory");
        return -1;
    }

    cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
    // Set up before anything is written: putting the ciphertext back after a
    // write failure must not need memory, which a full RAM disk takes.
    cipher_ctx_ptr back(EVP_CIPHER_CTX_new());
    if (!ctx || !back) {
        std::puts("Insufficient memory");
        return -1;
    }
    if (package_key == nullptr || package_iv == nullptr ||
        !cipher_init(back.get(), true, package_iv, 0))
        return fail_cipher();
    const int plain_length = check_last_block(fd, ctx.get(), cipher_length);
    if (plain_length < 0)
        return -1;

    // Nothing has been written up to here. From the first write on, a
    // failure puts the ciphertext back, and a request to end the run waits
    // until the file is whole again, decrypted and marked or as it was.
    const signal_hold hold;
    int result =
        decrypt_chunks(fd, ctx.get(), back.get(), buffer.get(), buffer_size, cipher_length);
    // The last step: cut off the padding and, for the flash image, the
    // trailer, then give the mode back.
    if (result == 0 && pkg_ftruncate(fd, plain_length) != 0) {
        print_errno_message("fwrite fail (%d:%s)\n", errno);
        encrypt_back(fd, back.get(), buffer.get(), buffer_size, package_iv, cipher_length, 0, 0);
        result = -1;
    }
    // Writing may have cleared the set-ID bits.
    restore_mode(fd, status.st_mode);
    if (result == 0)
        set_decrypted_mark(fd);
    return result;
}

int decrypt_file_in_place(const char *path)
{
    struct stat status;
    const unique_fd file(open_regular_fd(path, &status));
    if (file.get() < 0)
        return -1;
    // The flash image may be another name of a staged file the walk has
    // already decrypted.
    if (walked_already(status))
        return 0;
    return decrypt_open_file(file.get(), status, path);
}
