#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/handles.hpp"
#include "base/io.hpp"
#include "base/output.hpp"
#include "decrypt/file_io.hpp"
#include "decrypt/flash_image.hpp"
#include "decrypt/package.hpp"
#include "decrypt/signal_hold.hpp"
#include "decrypt/tallies.hpp"
#include "decrypt/verification.hpp"
#include "decrypt/walk.hpp"
#include "format/camera.hpp"
#include "format/sealed.hpp"
#include "seams/alloc.hpp"
#include "seams/io.hpp"
#include "state/records.hpp"

namespace {

constexpr int block_size = sealed_block;
constexpr mode_t fallback_mode = 0755;

void restore_mode(int fd, mode_t mode)
{
    // The fallback's own failure leaves the mode the writes left.
    if (pkg_fchmod(fd, mode & 07777) != 0)
        static_cast<void>(pkg_fchmod(fd, fallback_mode));
}

// A rerun over files decrypted already fails alike on each of them: the
// first failure of an error is printed whole, the later ones are counted.
int fail_cipher(run_tallies &tallies)
{
    const unsigned long error = ERR_peek_error();
    if (error != 0 && count_cipher_error(tallies, error))
        ERR_print_errors_fp(stderr);
    ERR_clear_error();
    return -1;
}

bool cipher_init(EVP_CIPHER_CTX *ctx, const unsigned char *iv, int padding)
{
    if (EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, package_key, iv) != 1)
        return false;
    EVP_CIPHER_CTX_set_padding(ctx, padding);
    return true;
}

// Reads exactly length bytes at offset, or reports why not and returns -1.
int read_exactly(int fd, unsigned char *data, long length, off_t offset)
{
    const long got = read_full_at(fd, data, length, offset, pkg_pread);
    if (got < 0) {
        print_errno_message("fread fail", errno);
        return -1;
    }
    if (got != length) {
        to_stdout("data not complete\n");
        return -1;
    }
    return 0;
}

// Writes length bytes at offset, or reports why not and returns -1 with
// *written holding what did reach the file.
int write_exactly(int fd, const unsigned char *data, long length, off_t offset, long *written)
{
    if (write_full_at(fd, data, length, offset, written, pkg_pwrite) != 0) {
        print_errno_message("fwrite fail", errno);
        return -1;
    }
    return 0;
}

// Decides the outcome from the end of the file alone, with the same update
// and final calls as a decryption of the whole file and so the same error
// records: only the last block carries the padding, and a ragged or empty
// tail fails the final call. The block before a whole last block goes with
// it, since the plaintext's last bytes lie there when the padding fills the
// last one. Returns the plaintext length, with its last min(16, length)
// bytes in last and the last ciphertext block in tail_cipher, or -1 after
// the library's error dump or a read failure report.
int check_last_block(run_tallies &tallies, int fd, EVP_CIPHER_CTX *ctx, int cipher_length,
                     unsigned char *last, int *last_length, unsigned char *tail_cipher)
{
    const int ragged = cipher_length % block_size;
    const int tail = ragged != 0 || cipher_length == 0 ? ragged : block_size;
    const int tail_at = cipher_length - tail;
    const int from = ragged == 0 && tail_at >= block_size ? tail_at - block_size : tail_at;
    // The block before the first one decrypted is its IV; the first block's is the package IV.
    const int read_from = from >= block_size ? from - block_size : 0;
    // On a line at least, as every buffer the file is read into.
    alignas(64) unsigned char in[3 * block_size];
    if (read_exactly(fd, in, cipher_length - read_from, read_from) != 0)
        return -1;
    const unsigned char *iv = from >= block_size ? in : package_iv;
    unsigned char out[4 * block_size];
    int update_count = 0;
    int final_count = 0;
    if (!cipher_init(ctx, iv, 1) ||
        EVP_DecryptUpdate(ctx, out, &update_count, in + (from - read_from), cipher_length - from) !=
            1 ||
        EVP_DecryptFinal_ex(ctx, out + update_count, &final_count) != 1)
        return fail_cipher(tallies);
    const int plain_tail = update_count + final_count;
    *last_length = plain_tail < block_size ? plain_tail : block_size;
    std::memcpy(last, out + plain_tail - *last_length, *last_length);
    std::memcpy(tail_cipher, in + (cipher_length - read_from - block_size), block_size);
    return from + plain_tail;
}

// How a decryption that did not finish left its file.
enum class left { untouched, part_decrypted };

// A file's decryption in flight, chunk by chunk: its cipher, the buffer a
// chunk is read into, the record slots it writes (null: unrecorded), the
// record, how far the file is changed, and the hash of the plaintext to
// check (null: none).
struct chunk_job {
    int fd;
    EVP_CIPHER_CTX *ctx;
    unsigned char *buffer;
    int buffer_size;
    record_slots *file;
    decrypt_record &r;
    left how;
    plain_recheck *recheck;
};

// The record of the chunk in the buffer, read from at and length bytes
// long: the first and last ciphertext block of each of its pages.
void record_chunk_read(decrypt_record &r, const unsigned char *buffer, int at, int length)
{
    r.phase = record_phase::chunk;
    r.chunk_at = at;
    r.chunk_length = length;
    r.page_count = (length + record_page_size - 1) / record_page_size;
    for (int i = 0; i < r.page_count; ++i) {
        const int start = i * record_page_size;
        const int end = start + record_page_size < length ? start + record_page_size : length;
        std::memcpy(r.pages[i].first, buffer + start, block_size);
        std::memcpy(r.pages[i].last, buffer + end - block_size, block_size);
    }
}

// Writes the record of the chunk now decrypted in the buffer: the hash of
// each page's plaintext. A record that cannot be written before the first
// write costs the file its record; one after it stops the file (-1).
int record_chunk_plain(const decryption &run, chunk_job &job, int length)
{
    decrypt_record &r = job.r;
    for (int i = 0; i < r.page_count; ++i) {
        const int start = i * record_page_size;
        r.pages[i].plain_hash =
            page_hash(job.buffer + start,
                      length - start < record_page_size ? length - start : record_page_size);
    }
    const expected<void> written = job.file->write(r);
    if (written)
        return 0;
    const int err = written.fault().code;
    if (job.how != left::untouched) {
        print_errno_message("Decryption record write fail", err);
        return -1;
    }
    // Nothing written yet: the other slot still frees the pair.
    release_record(run.recs, *job.file);
    job.file = nullptr;
    records_lost(run.recs, err);
    return 0;
}

// Decrypts the ciphertext from offset at on (whole blocks, the last one's
// padding already checked) over itself, chunk by chunk, chaining from
// r.chain. Each chunk is recorded before it is written (the first and last
// ciphertext block of each page, and the hash of its plaintext), and written
// back only where it was read from, so nothing unread is overwritten and the
// file never grows. On a failure job.how says whether anything was written.
int decrypt_chunks(const decryption &run, chunk_job &job, int at)
{
    decrypt_record &r = job.r;
    if (!cipher_init(job.ctx, r.chain, 0))
        return fail_cipher(run.tallies);
    int length = 0;
    long written = 0;
    for (; at < r.cipher_length; at += length) {
        length = r.cipher_length - at < job.buffer_size ? r.cipher_length - at : job.buffer_size;
        if (read_exactly(job.fd, job.buffer, length, at) != 0)
            return -1;
        record_chunk_read(r, job.buffer, at, length);
        unsigned char next_chain[block_size];
        std::memcpy(next_chain, job.buffer + length - block_size, block_size);
        int count = 0;
        if (EVP_DecryptUpdate(job.ctx, job.buffer, &count, job.buffer, length) != 1 ||
            count != length)
            return fail_cipher(run.tallies);
        if (job.file != nullptr && record_chunk_plain(run, job, length) != 0)
            return -1;
        std::memcpy(r.chain, next_chain, block_size);
        if (write_exactly(job.fd, job.buffer, length, at, &written) != 0) {
            if (at > 0 || written > 0)
                job.how = left::part_decrypted;
            return -1;
        }
        job.how = left::part_decrypted;
        if (job.recheck != nullptr)
            job.recheck->add(job.buffer, static_cast<std::size_t>(length));
        std::memcpy(r.head_plain, job.buffer + length - block_size, block_size);
    }
    return 0;
}

// The last steps, each of them done again as it is when a later run
// resumes: cut off the padding and, for the flash image, the trailer, then
// give the mode back. The record of the last chunk covers them: once the
// file is cut, its length and last plaintext bytes say so. A file of no
// bytes is marked now; any other was marked before it was started.
int finish_file(records &recs, int fd, const decrypt_record &r)
{
    if (pkg_ftruncate(fd, r.plain_length) != 0) {
        print_errno_message("fwrite fail", errno);
        return -1;
    }
    // Writing may have cleared the set-ID bits.
    restore_mode(fd, r.mode);
    if (r.plain_length == 0)
        mark_empty_file(recs, fd);
    return 0;
}

// The record's end once its file is finished: the pair is free again.
void end_record(records &recs, record_slots *file, decrypt_record &r)
{
    if (file == nullptr)
        return;
    r.phase = record_phase::idle;
    r.page_count = 0;
    // Unwritten, the next run finds the finished file's record and finishes
    // it again; a file given up before its first write is decrypted from its
    // start, as it would be anyway.
    static_cast<void>(file->write(r));
    release_record(recs, *file);
}

constexpr const char record_mismatch[] = "Decryption record does not match the file, left alone";
constexpr const char record_torn[] = "Torn page in an interrupted decryption, left alone";
constexpr const char record_unreadable[] = "Decryption record cannot be read, left alone";
constexpr const char left_part[] = "Left part decrypted, a later run finishes it";
constexpr const char left_unrecorded[] =
    "Left part decrypted without a record, stage the package again";

// A file that a run left part decrypted, as its record says: the record
// decides from here on. There is no padding check, and a record that does
// not match what the file holds leaves the file as it is.
void say_resuming(const char *path)
{
    to_stdout("Resuming an interrupted decryption: %s\n", path);
}

// A file a run left cut: only the mode and the record's end were left.
int finish_cut_file(const decryption &run, int fd, const char *path, file_view &view)
{
    const signal_hold hold;
    if (finish_file(run.recs, fd, view.r) != 0) {
        count_part_decrypted(run.tallies, left_part, path);
        return -1;
    }
    end_record(run.recs, &view.slots, view.r);
    return 0;
}

// Decrypts in place the pages of the chunk in flight that still show their
// ciphertext, each from the block before it; one written already holds its
// plaintext.
int decrypt_unwritten_pages(const decryption &run, EVP_CIPHER_CTX *ctx, file_view &view)
{
    const decrypt_record &r = view.r;
    for (int i = 0; i < r.page_count; ++i) {
        if ((view.written_pages >> i & 1) != 0)
            continue;
        const int start = i * record_page_size;
        const int length =
            r.chunk_length - start < record_page_size ? r.chunk_length - start : record_page_size;
        const unsigned char *iv = i == 0 ? r.chain : r.pages[i - 1].last;
        int count = 0;
        if (!cipher_init(ctx, iv, 0) ||
            EVP_DecryptUpdate(ctx, view.chunk + start, &count, view.chunk + start, length) != 1 ||
            count != length)
            return fail_cipher(run.tallies);
    }
    return 0;
}

// A file a run stopped inside: the chunk in flight is finished, then the
// chunks after it are decrypted as they would have been.
int resume_in_progress(const decryption &run, int fd, const char *path, file_view &view)
{
    cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        to_stdout("Insufficient memory\n");
        count_part_decrypted(run.tallies, left_part, path);
        return -1;
    }
    if (decrypt_unwritten_pages(run, ctx.get(), view) != 0) {
        count_part_decrypted(run.tallies, left_part, path);
        return -1;
    }
    // The record in hand still describes the file while the chunk goes back
    // whole: a page written again holds what it held.
    const signal_hold hold;
    decrypt_record &r = view.r;
    long written = 0;
    if (write_exactly(fd, view.chunk, r.chunk_length, r.chunk_at, &written) != 0) {
        count_part_decrypted(run.tallies, left_part, path);
        return -1;
    }
    std::memcpy(r.head_plain, view.chunk + r.chunk_length - block_size, block_size);
    std::memcpy(r.chain, r.pages[r.page_count - 1].last, block_size);
    chunk_job job{fd,          ctx.get(), view.chunk,           decrypt_chunk_size,
                  &view.slots, r,         left::part_decrypted, nullptr};
    if (decrypt_chunks(run, job, r.chunk_at + r.chunk_length) != 0 ||
        finish_file(run.recs, fd, r) != 0) {
        count_part_decrypted(run.tallies, left_part, path);
        return -1;
    }
    end_record(run.recs, job.file, r);
    return 0;
}

// The ciphertext's length of the file of status, or -1 once the reason is
// said: the length is an int everywhere, the cipher calls included.
int cipher_length_of(const decryption &run, const struct stat &status, const char *path)
{
    if (status.st_size > INT_MAX) {
        print_errno_message("get file size fail", EFBIG);
        return -1;
    }
    const long long length = ciphertext_length(path, status.st_size);
    // Such a length never reaches the cipher, which would have nothing to say.
    if (length < 0) {
        to_stdout("Flash image shorter than its trailer: %s\n", path);
        return fail_cipher(run.tallies);
    }
    return static_cast<int>(length);
}

// The chunk buffer for a ciphertext of cipher_length bytes, or null once
// the shortage is said.
heap_bytes chunk_buffer(int cipher_length, int *buffer_size)
{
    int size = cipher_length < decrypt_chunk_size ? cipher_length : decrypt_chunk_size;
    size = size > block_size ? size : block_size;
    heap_bytes buffer(static_cast<unsigned char *>(pkg_malloc(static_cast<std::size_t>(size))));
    if (!buffer)
        to_stdout("Insufficient memory\n");
    *buffer_size = size;
    return buffer;
}

// The record of a sealed file about to be decrypted, before its first chunk.
void start_record(decrypt_record &r, const struct stat &status, int cipher_length, int plain_length)
{
    r.dev = status.st_dev;
    r.ino = status.st_ino;
    r.file_length = status.st_size;
    r.cipher_length = cipher_length;
    r.plain_length = plain_length;
    r.mode = status.st_mode;
    std::memcpy(r.chain, package_iv, block_size);
}

// Sorts out a decryption that failed: a file untouched loses its mark and
// frees its pair; one left part decrypted keeps its pair, and is named.
int settle_failure(const decryption &run, int fd, const struct stat &status, const char *path,
                   const chunk_job &job)
{
    if (job.how == left::untouched) {
        decrypt_record &r = job.r;
        remove_decrypted_mark(run.recs, status, r.plain_length, r.last_plain, r.last_plain_length);
        end_record(run.recs, job.file, r);
        return -1;
    }
    // Writing may have cleared the set-ID bits.
    restore_mode(fd, status.st_mode);
    if (job.file == nullptr) {
        count_part_decrypted(run.tallies, left_unrecorded, path);
        return -1;
    }
    keep_record(run.recs, *job.file, status);
    count_part_decrypted(run.tallies, left_part, path);
    return -1;
}

// Decrypts a file as the package brought it. A file staged again over one a
// run stopped inside decrypts in its stale record's pair (view), which the
// first chunk's record overwrites.
int decrypt_sealed(const decryption &run, int fd, const struct stat &status, const char *path,
                   file_view &view, plain_recheck &recheck)
{
    const int cipher_length = cipher_length_of(run, status, path);
    if (cipher_length < 0)
        return -1;
    int buffer_size = 0;
    const heap_bytes buffer = chunk_buffer(cipher_length, &buffer_size);
    if (!buffer)
        return -1;
    cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        to_stdout("Insufficient memory\n");
        return -1;
    }
    if (package_key == nullptr || package_iv == nullptr)
        return fail_cipher(run.tallies);
    decrypt_record r = {};
    const int plain_length = check_last_block(run.tallies, fd, ctx.get(), cipher_length,
                                              r.last_plain, &r.last_plain_length, r.tail_cipher);
    if (plain_length < 0)
        return -1;
    start_record(r, status, cipher_length, plain_length);

    // Nothing is written before the file's record and mark are in place:
    // without them a run cut short could not finish it, nor a later run tell
    // it from ciphertext. Without records the file is decrypted all the same,
    // as records_lost has said.
    record_slots *file = view.restaged ? &view.slots : claim_record(run.recs);
    // Decrypted unmarked when it fails: records_lost has said what that costs.
    static_cast<void>(
        make_decrypted_mark(run.recs, status, plain_length, r.last_plain, r.last_plain_length));

    // From the first write on, a request to end the run waits until the
    // file is decrypted, or left part decrypted with its record in place.
    const signal_hold hold;
    chunk_job job{fd, ctx.get(), buffer.get(), buffer_size, file, r, left::untouched, &recheck};
    if (decrypt_chunks(run, job, 0) != 0 || finish_file(run.recs, fd, r) != 0)
        return settle_failure(run, fd, status, path, job);
    recheck.finish();
    end_record(run.recs, job.file, r);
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

int decrypt_open_file(const decryption &run, int fd, const struct stat &status, const char *path)
{
    // Built with trusted keys: only a file the verification accepted is
    // decrypted, and its plaintext must be what was signed.
    plain_recheck recheck(run.accepted);
    if (recheck.start(status, path) != 0)
        return -1;
    // A run cut short may have left this file part decrypted: its record decides.
    file_view view;
    const file_state state = state_of_file(run.recs, fd, status, view);
    int result = -1;
    switch (state) {
    case file_state::sealed:
        return decrypt_sealed(run, fd, status, path, view, recheck);
    case file_state::decrypted:
        // Its plaintext could pass for ciphertext: decrypting it again would destroy it.
        count_left_alone(run.tallies);
        result = 0;
        break;
    case file_state::cut:
        say_resuming(path);
        result = finish_cut_file(run, fd, path, view);
        break;
    case file_state::in_progress:
        say_resuming(path);
        result = resume_in_progress(run, fd, path, view);
        break;
    case file_state::torn:
        say_resuming(path);
        count_part_decrypted(run.tallies, record_torn, path);
        return -1;
    case file_state::mismatch:
        say_resuming(path);
        count_part_decrypted(run.tallies, record_mismatch, path);
        return -1;
    case file_state::unreadable:
        count_part_decrypted(run.tallies, record_unreadable, path);
        return -1;
    }
    // Plaintext now, by an earlier run or from its record: hashed whole.
    if (result == 0)
        recheck.whole_file(fd, status);
    return result;
}

int decrypt_file_in_place(const decryption &run, const walked_inodes &walked, const char *path)
{
    struct stat status;
    const unique_fd file(open_regular_fd(path, &status));
    if (file.get() < 0)
        return -1;
    // The flash image may be another name of a staged file the walk has
    // already decrypted.
    if (walked_already(walked, status))
        return 0;
    return decrypt_open_file(run, file.get(), status, path);
}
