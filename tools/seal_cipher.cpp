/*
 * Streams files through AES-256-CBC under one package key and IV, and judges a file's state
 * without decrypting it whole. Sealing and opening share one chunked loop, cipher_stream, which
 * differs only in its direction; sealing may then append the image trailer. Diagnosis goes from
 * cheap to costly: lengths first, then the padding of the last blocks, then the opening bytes if
 * that padding is bad. Callers own the descriptors and must discard the output on failure, since
 * it may be partly written by then.
 */
#include <cerrno>
#include <climits>
#include <cstring>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "base/buffer.hpp"
#include "base/handles.hpp"
#include "base/io.hpp"
#include "format/cbc.hpp"
#include "seal_cipher.hpp"
#include "seal_output.hpp"
#include "seal_signal.hpp"

namespace {

constexpr std::size_t chunk_length = 65536;
constexpr unsigned char image_trailer[image_trailer_length] = {};

// Bytes to take next, with left bytes to go.
std::size_t next_chunk(off_t left)
{
    // left must not be negative. It reaches 0 at the end, and cipher_stream takes a 0 from here as
    // its cue to finish the cipher. 70000 bytes go as 65536, 4464, then 0.
    return left < off_t{chunk_length} ? static_cast<std::size_t>(left) : chunk_length;
}

expected<void> write_all(int fd, const std::string &name, const unsigned char *data,
                         std::size_t length)
{
    // errno is read straight after the failed write, before another call can overwrite it.
    if (write_full(fd, data, static_cast<long>(length)) != 0)
        return errno_error(errno, name);
    return {};
}

// Reads exactly length bytes at offset; fails under name otherwise.
expected<void> read_exactly(int fd, const std::string &name, unsigned char *data,
                            std::size_t length, off_t offset)
{
    const long got = read_full_at(fd, data, static_cast<long>(length), offset);
    // The end of the file before length bytes reads as an I/O error.
    if (got != static_cast<long>(length))
        return errno_error(got < 0 ? errno : EIO, name);
    return {};
}

// Prints and empties OpenSSL's error queue, so a later failure does not repeat these messages.
// Returns -1 so that callers can report and fail in one statement.
int fail_cipher()
{
    ERR_print_errors_fp(stderr);
    return -1;
}

// AES-256-CBC decryption of whole blocks without padding.
bool decrypt_blocks(const package_key &key, const unsigned char *iv, const unsigned char *in,
                    int length, unsigned char *out)
{
    // With padding off, the output is exactly as long as the input, so any other count is a
    // failure. Turning padding off also leaves the padding bytes in the output, where
    // sound_padding can inspect them.
    return cbc_decrypt(key.key, iv, in, static_cast<std::size_t>(length), out, false) == length;
}

// The standard block padding, as the crypto library checks it.
bool sound_padding(const unsigned char *block, int *pad)
{
    *pad = block[sealed_block - 1];
    // This range check must come before the loop: a last byte of 200 would start it at index -184,
    // in front of the block.
    if (*pad < 1 || *pad > sealed_block)
        return false;
    for (int i = sealed_block - *pad; i < sealed_block; i++)
        if (block[i] != *pad)
            return false;
    return true;
}

struct tail_result {
    bool clean = false;
    bool clean_again = false;
};

// Decrypts the last blocks of cipher_length bytes of whole blocks (at least
// one). A package sealed twice holds, as plaintext, ciphertext sealed once:
// its padding (with the trailer, for the image) fills exactly the last
// block, and the block before, decrypted again, ends in sound padding too.
int check_tail(int fd, const std::string &name, off_t cipher_length, bool trailer,
               const package_key &key, tail_result &out)
{
    // In CBC a block needs only its own ciphertext and the block before it, so the tail can be
    // decrypted alone, at the same cost for any file size. Four blocks are enough: one as the IV
    // and three to decrypt, namely the last, the one before it, and that one's own IV for the
    // second decryption. For 160 bytes, blocks is 10 and first is 6: 64 bytes are read at offset
    // 96, block 6 serves as IV, and blocks 7 to 9 are decrypted.
    const off_t blocks = cipher_length / sealed_block;
    const off_t first = blocks > 4 ? blocks - 4 : 0;
    const int count = static_cast<int>(blocks - first);
    unsigned char in[4 * sealed_block];
    if (done_or_said(read_exactly(fd, name, in, static_cast<std::size_t>(count) * sealed_block,
                                  first * sealed_block)) != 0)
        return -1;
    // From the file's start the IV is the package IV, else the block read
    // first, which is not decrypted itself.
    const std::ptrdiff_t skip = first == 0 ? 0 : 1;
    const unsigned char *iv = first == 0 ? key.iv : in;
    unsigned char plain[4 * sealed_block];
    const std::ptrdiff_t decrypted = count - skip;
    if (!decrypt_blocks(key, iv, in + skip * sealed_block,
                        static_cast<int>(decrypted * sealed_block), plain))
        return fail_cipher();
    const unsigned char *last = plain + (decrypted - 1) * sealed_block;
    int pad = 0;
    out.clean = sound_padding(last, &pad);
    out.clean_again = false;
    // A first sealing yields whole blocks, so a second one adds a full block of padding, pad 16.
    // For an image the first layer ends in the 8-byte trailer, which shares the last block with 8
    // bytes of padding: 8 + 8 = 16. With another pad, or a single block, no inner layer is
    // possible.
    if (!out.clean || blocks < 2 || pad + (trailer ? image_trailer_length : 0) != sealed_block)
        return 0;
    const unsigned char *inner = last - sealed_block;
    // With three or more blocks, plain holds at least three, so stepping back one more stays
    // inside it. With exactly two, inner is the first block of the inner ciphertext, which was
    // chained from the package IV.
    const unsigned char *inner_iv = blocks >= 3 ? inner - sealed_block : key.iv;
    unsigned char again[sealed_block];
    if (!decrypt_blocks(key, inner_iv, inner, sealed_block, again))
        return fail_cipher();
    out.clean_again = sound_padding(again, &pad);
    return 0;
}

// What the first bytes say of a file that does not decrypt: plaintext has
// shapes that ciphertext almost never has.
int plaintext_shape(int fd, const std::string &name, off_t size, const char **shape)
{
    unsigned char start[256];
    const std::size_t length =
        size < off_t{sizeof start} ? static_cast<std::size_t>(size) : sizeof start;
    *shape = nullptr;
    if (done_or_said(read_exactly(fd, name, start, length, 0)) != 0)
        return -1;
    if (length >= 4 && std::memcmp(start, "\177ELF", 4) == 0) {
        *shape = "it begins like an ELF file";
        return 0;
    }
    if (length >= 2 && start[0] == '#' && start[1] == '!') {
        *shape = "it begins like a script";
        return 0;
    }
    // One byte outside printable ASCII, tab, newline and carriage return leaves shape null, so
    // text with accented UTF-8 letters near its start is not recognised. The size must be above 0,
    // or this loop would pass an empty file as text; diagnose returns before that.
    for (std::size_t i = 0; i < length; i++)
        if ((start[i] < 0x20 || start[i] > 0x7e) && start[i] != '\t' && start[i] != '\n' &&
            start[i] != '\r')
            return 0;
    *shape = "it reads as text";
    return 0;
}

// Encrypts or decrypts the first length bytes of in into out.
int cipher_stream(int in, const std::string &in_name, off_t length, int out,
                  const std::string &out_name, const package_key &key, bool encrypt)
{
    cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.key, key.iv,
                                  encrypt ? 1 : 0) != 1)
        return fail_cipher();
    const io_buffer in_buffer = make_io_buffer(chunk_length);
    // OpenSSL may write up to one block more than it is given, because bytes held back from one
    // update can come out with the next.
    const io_buffer out_buffer = make_io_buffer(chunk_length + sealed_block);
    if (!in_buffer || !out_buffer) {
        report(in_name, ENOMEM);
        return -1;
    }
    unsigned char *in_chunk = in_buffer.get();
    unsigned char *out_chunk = out_buffer.get();
    // Failures from here on break out of the loop instead of returning, so that both buffers are
    // wiped on every path.
    int result = 0;
    for (off_t at = 0;;) {
        // Stopped quietly: the caller's failure path removes the output.
        if (interrupted() != 0) {
            result = -1;
            break;
        }
        const std::size_t want = next_chunk(length - at);
        if (want > 0 && done_or_said(read_exactly(in, in_name, in_chunk, want, at)) != 0) {
            result = -1;
            break;
        }
        at += static_cast<off_t>(want);
        int count = 0;
        // The final call runs even for an empty input, so sealing 0 bytes yields one 16-byte block
        // of padding. When decrypting, it is the step that checks the padding, so a wrong key may
        // show only after earlier chunks have been written.
        const int ok = want == 0 ? EVP_CipherFinal_ex(ctx.get(), out_chunk, &count)
                                 : EVP_CipherUpdate(ctx.get(), out_chunk, &count, in_chunk,
                                                    static_cast<int>(want));
        if (ok != 1) {
            result = fail_cipher();
            break;
        }
        if (done_or_said(write_all(out, out_name, out_chunk, static_cast<std::size_t>(count))) !=
            0) {
            result = -1;
            break;
        }
        if (want == 0)
            break;
    }
    // Whichever side held the plaintext.
    OPENSSL_cleanse(in_chunk, chunk_length);
    OPENSSL_cleanse(out_chunk, chunk_length + sealed_block);
    return result;
}

} // namespace

int seal_stream(int in, const std::string &in_name, off_t length, int out,
                const std::string &out_name, bool trailer, const package_key &key)
{
    if (cipher_stream(in, in_name, length, out, out_name, key, true) != 0)
        return -1;
    // The trailer goes out unencrypted, after the last cipher block. A 100-byte image becomes 112
    // bytes of ciphertext and 120 in all.
    return trailer ? done_or_said(write_all(out, out_name, image_trailer, sizeof image_trailer))
                   : 0;
}

int copy_stream(int in, const std::string &in_name, off_t length, int out,
                const std::string &out_name)
{
    const io_buffer buffer = make_io_buffer(chunk_length);
    if (!buffer) {
        report(in_name, ENOMEM);
        return -1;
    }
    unsigned char *chunk = buffer.get();
    for (off_t at = 0; at < length;) {
        if (interrupted() != 0)
            return -1;
        const std::size_t want = next_chunk(length - at);
        if (done_or_said(read_exactly(in, in_name, chunk, want, at)) != 0 ||
            done_or_said(write_all(out, out_name, chunk, want)) != 0)
            return -1;
        at += static_cast<off_t>(want);
    }
    return 0;
}

int open_stream(int in, const std::string &in_name, off_t cipher_length, int out,
                const std::string &out_name, const package_key &key)
{
    // cipher_length must leave out an image trailer: its 8 bytes would be taken as a partial block
    // and the final step would fail.
    return cipher_stream(in, in_name, cipher_length, out, out_name, key, false);
}

// Returns 0 whenever a verdict was reached, bad ones included; -1 means that reading or the cipher
// itself failed, and found and cause then say nothing of the file.
int diagnose(int fd, const std::string &name, off_t size, bool image, bool trailer,
             const package_key &key, verdict &found, std::string &cause)
{
    const bool cut = image && trailer;
    const off_t cipher_length = size - (cut ? image_trailer_length : 0);
    cause.clear();
    // The default for the early returns below; only a more specific finding replaces it.
    found = verdict::not_sealed;
    if (size > INT_MAX) {
        found = verdict::too_large;
        cause = "2 GiB or more: pkg-unpack refuses it";
        return 0;
    }
    // Comes before the tests on cipher_length, which would be negative here.
    if (cut && size < image_trailer_length) {
        cause = "shorter than the 8-byte image trailer: not sealed";
        return 0;
    }
    if (cipher_length == 0) {
        cause = cut ? "nothing but an image trailer: not sealed"
                    : "empty: not sealed (a sealed file holds at least one block)";
        return 0;
    }
    if (cipher_length % sealed_block != 0) {
        // The two trailer rules leave different remainders. 32 bytes checked with the trailer
        // leave 24, yet are whole blocks without it; 40 bytes checked without it are 8 past a
        // block. Both point to the other setting rather than to damage.
        if ((cut && size % sealed_block == 0) ||
            (image && !trailer && size % sealed_block == image_trailer_length))
            found = verdict::trailer;
        if (cut && size % sealed_block == 0)
            cause = "trailer mismatch: whole blocks, as sealed with --no-trailer, but checked with "
                    "the image trailer; or not sealed";
        else if (image && !trailer && size % sealed_block == image_trailer_length)
            cause = "trailer mismatch: 8 bytes past the last block, as sealed with the image "
                    "trailer, but checked with --no-trailer; or not sealed";
        else if (cut)
            cause = std::to_string(size) + " bytes, " + std::to_string(cipher_length) +
                    " without the 8-byte image trailer: not whole 16-byte blocks: truncated in "
                    "transfer, or not sealed";
        else
            cause = std::to_string(size) +
                    " bytes, not whole 16-byte blocks: truncated in transfer, or not sealed";
        return 0;
    }
    tail_result tail;
    if (check_tail(fd, name, cipher_length, cut, key, tail) != 0)
        return -1;
    if (!tail.clean) {
        const char *shape = nullptr;
        if (plaintext_shape(fd, name, cipher_length, &shape) != 0)
            return -1;
        // A recognised shape keeps not_sealed. Without one, a wrong key, damage and unsealed
        // binary data look alike, hence the vaguer verdict.
        if (shape == nullptr)
            found = verdict::unknown_key;
        cause = shape != nullptr ? std::string("bad padding, and ") + shape + ": not sealed"
                                 : "bad padding: wrong key, damaged in transfer, or not sealed";
    } else if (tail.clean_again) {
        found = verdict::sealed_twice;
        cause = "decrypts cleanly a second time: sealed twice (or by chance, about once in 256 "
                "for a plaintext of whole blocks; look with --open)";
    } else
        found = verdict::clean;
    return 0;
}
