/*
 * Runs AES-256-CBC in three shapes: a whole buffer at once, a run of blocks in place, and a file
 * streamed through SHA-256. Callers of the block form carry the chain from one call to the next,
 * while the other two start from an IV and finish the message in one call. Each returns -1 on
 * failure; the streamed form also gives the reason as text.
 */
#include "format/cbc.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <openssl/err.h>

#include "base/buffer.hpp"
#include "base/ossl.hpp"

namespace {

long whole_buffer(bool encrypt, const unsigned char *key, const unsigned char *iv,
                  const unsigned char *in, std::size_t length, unsigned char *out, bool padding)
{
    // OpenSSL counts these lengths in int and padding can add a block to the output, so the limit
    // leaves room for one.
    if (length > static_cast<std::size_t>(INT_MAX - sealed_block))
        return -1;
    const cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
    int update = 0;
    int final = 0;
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv, encrypt) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out, &update, in, static_cast<int>(length)) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out + update, &final) != 1)
        return -1;
    // With padding, encrypting 20 bytes gives 16 from the update and 16 from the final step, so
    // out must hold 32.
    return static_cast<long>(update) + final;
}

int blocks(EVP_CIPHER_CTX *ctx, bool encrypt, const unsigned char *key,
           unsigned char (&chain)[sealed_block], unsigned char *data, int length)
{
    if (length < 0 || length % sealed_block != 0)
        return -1;
    if (length == 0)
        return 0;
    unsigned char last[sealed_block];
    // Decryption overwrites data in place, but the next call chains from this call's last
    // ciphertext block, so it is saved first.
    if (!encrypt)
        std::memcpy(last, data + length - sealed_block, sealed_block);
    int count = 0;
    // With padding on, a decryption would hold back the last block and count would fall short of
    // length.
    if (EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, chain, encrypt) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
        EVP_CipherUpdate(ctx, data, &count, data, length) != 1 || count != length)
        return -1;
    // After encryption, data itself ends with the last ciphertext block. A call that fails earlier
    // leaves chain as it was.
    std::memcpy(chain, encrypt ? data + length - sealed_block : last, sealed_block);
    return 0;
}

} // namespace

long cbc_encrypt(const unsigned char *key, const unsigned char *iv, const unsigned char *in,
                 std::size_t length, unsigned char *out, bool padding)
{
    return whole_buffer(true, key, iv, in, length, out, padding);
}

long cbc_decrypt(const unsigned char *key, const unsigned char *iv, const unsigned char *in,
                 std::size_t length, unsigned char *out, bool padding)
{
    return whole_buffer(false, key, iv, in, length, out, padding);
}

int cbc_decrypt_blocks(EVP_CIPHER_CTX *ctx, const unsigned char *key,
                       unsigned char (&chain)[sealed_block], unsigned char *data, int length)
{
    return blocks(ctx, false, key, chain, data, length);
}

int cbc_encrypt_blocks(EVP_CIPHER_CTX *ctx, const unsigned char *key,
                       unsigned char (&chain)[sealed_block], unsigned char *data, int length)
{
    return blocks(ctx, true, key, chain, data, length);
}

int cbc_decrypt_hash(int fd, std::uint64_t cipher_length, const unsigned char *key,
                     const unsigned char *iv, sha256_digest &digest, std::uint64_t &plain_length,
                     std::string &why, pread_call call)
{
    const cipher_ctx_ptr cipher(EVP_CIPHER_CTX_new());
    const md_ctx_ptr md(EVP_MD_CTX_new());
    const io_buffer in = make_io_buffer(cbc_stream_buffer);
    // An update can also release the block held back by the one before, so output may outgrow its
    // input.
    const io_buffer out = make_io_buffer(cbc_stream_buffer + sealed_block);
    if (!cipher || !md || !in || !out ||
        EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1 ||
        EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
        why = "out of memory";
        return -1;
    }
    plain_length = 0;
    int count = 0;
    for (std::uint64_t at = 0; at < cipher_length;) {
        const long want = static_cast<long>(
            cipher_length - at < cbc_stream_buffer ? cipher_length - at : cbc_stream_buffer);
        const long n = read_full_at(fd, in.get(), want, static_cast<off_t>(at), call);
        if (n <= 0) {
            // A read of 0 means the file ended before cipher_length; it sets no errno, so EIO
            // stands in.
            const int err = n < 0 ? errno : EIO;
            why = std::string("cannot be read: ") + std::strerror(err);
            return -1;
        }
        if (EVP_DecryptUpdate(cipher.get(), out.get(), &count, in.get(), static_cast<int>(n)) !=
                1 ||
            EVP_DigestUpdate(md.get(), out.get(), static_cast<std::size_t>(count)) != 1) {
            ERR_clear_error();
            why = "does not decrypt under the key";
            return -1;
        }
        plain_length += static_cast<std::uint64_t>(count);
        at += static_cast<std::uint64_t>(n);
    }
    // The padding is checked only here, so digest and plain_length count only once 0 is returned.
    // For 20 bytes sealed as 32, the update gives 16 and this step the last 4.
    if (EVP_DecryptFinal_ex(cipher.get(), out.get(), &count) != 1 ||
        EVP_DigestUpdate(md.get(), out.get(), static_cast<std::size_t>(count)) != 1 ||
        EVP_DigestFinal_ex(md.get(), digest.data(), nullptr) != 1) {
        ERR_clear_error();
        why = "does not decrypt under the key";
        return -1;
    }
    plain_length += static_cast<std::uint64_t>(count);
    return 0;
}
