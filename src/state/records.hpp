// The run's records on the RAM disk: the marks of decrypted files and the
// record of each file being decrypted, from which a later run finishes it
// after a kill. They live in the run's state directory (state/state_dir.hpp),
// root's own beside the lock, so they work on any RAM disk, with or without
// extended attributes.
//
// In the directory, two files, made when the run starts, so that a run needs
// no new inode once it has begun:
//   progress   pairs of 4 KiB record slots, one pair per file in hand or left
//              part decrypted; two pairs free when the run starts
//   marks      64-byte mark entries of decrypted files (mark.hpp), room made
//              for one more for each file of the package
// Both grow only by writing zeros at their end. What they hold is read and
// honoured whether or not they can grow: a failed growth costs only the
// files that need new room their records (records_lost), never a file its
// decryption, and never a file its record or mark.
//
// A record (decrypt_record, format 2) is written into the older slot of its
// file's pair before each chunk is written. Invariants the replay relies on:
//   - a slot is whole when its magic and its checksum (FNV-1a over the used
//     part, the checksum field zero) hold; the newer whole slot of a pair is
//     its record, so a slot torn by a kill falls back to the one before, which
//     still describes the file: the chunk it announces was not started;
//   - a slot fits one page (2,704 bytes used of 4,096), so the kernel writes
//     it whole or not at all between pages;
//   - for each 4 KiB page of the chunk in flight the record holds its first
//     and last ciphertext blocks (the page as staged) and a sampled hash of
//     its plaintext (the page as written): a page is unwritten when both its
//     ends show the ciphertext, written when it hashes to its plaintext, torn
//     when one end only shows the ciphertext, and otherwise not this file's;
//   - head_plain is the plaintext block before the chunk, tail_cipher the
//     file's last ciphertext block: they tie the file outside the chunk to
//     the record;
//   - the phase is idle once a file is finished or given up before its first
//     write; a pair whose record is idle, or has no whole slot, is free;
//   - a record of the first format (magic "1pkprec1") is never read as one:
//     its file, when a run meets it, does not match;
//   - a file that shows the record's ciphertext wherever the record expects
//     plaintext (the block before the chunk, the last block, both ends of
//     every page) is the package staged again over it: sealed, and the
//     record stale.
// state_of_file below is the one reader of these invariants.
#pragma once

#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

#include "decrypt/file_io.hpp"
#include "format/camera.hpp"
#include "format/sealed.hpp"
#include "state/state_dir.hpp"

// The records' files live directly in the state directory.
constexpr const char *const records_path = state_dir_path;

// Exit status of a run that left a file part decrypted: no hand-off.
constexpr int part_decrypted_status = 74;
// Exit status of a camera built with trusted keys that cannot keep its
// records: it could not prove a file's state later, so it changes nothing.
constexpr int records_unavailable_status = 73;

constexpr int cipher_block = sealed_block;
// Pages as the kernel writes them: a kill stops a write between two pages.
constexpr int record_page_size = 4096;
constexpr int record_max_pages = decrypt_chunk_size / record_page_size;

// A pair is idle between files; a chunk record stands until the next one,
// the last chunk's until the file is cut and its mode given back.
enum class record_phase : std::uint32_t { idle = 0, chunk = 1 };

struct record_page {
    unsigned char first[cipher_block]; // ciphertext of the page's first block
    unsigned char last[cipher_block];  // and of its last one
    std::uint64_t plain_hash;          // page_hash of its plaintext
};

struct decrypt_record {
    std::uint64_t magic;
    std::uint64_t sequence;
    std::uint64_t checksum; // over the used part, this field zero
    std::uint64_t dev;
    std::uint64_t ino;
    std::int64_t file_length; // before the truncation, trailer included (cut if not equal)
    std::int32_t cipher_length;
    std::int32_t plain_length;
    std::uint32_t mode;
    record_phase phase;
    std::int32_t chunk_at;
    std::int32_t chunk_length;
    std::int32_t page_count;
    std::int32_t last_plain_length;
    unsigned char chain[cipher_block];       // ciphertext block before the chunk, or the IV
    unsigned char head_plain[cipher_block];  // plaintext of that block, when there is one
    unsigned char tail_cipher[cipher_block]; // the last ciphertext block of the file
    unsigned char last_plain[cipher_block];  // the plaintext's last bytes
    record_page pages[record_max_pages];
};

// A sampled hash of a page's plaintext: 16 bytes at every 512 and its last
// 16. Hashing every byte would cost a third of the decryption; a page staged
// anew differs from the plaintext in every sample.
std::uint64_t page_hash(const unsigned char *page, int length);

// One pair of slots: a record file at an offset.
class record_slots {
  public:
    record_slots() = default;
    record_slots(int fd, off_t at, std::uint64_t sequence) : fd_(fd), at_(at), sequence_(sequence)
    {
    }
    // Writes r into the older slot. Returns 0, or -1 with errno set.
    int write(decrypt_record &r);
    // Fills r with the newer whole slot. Returns 1 when there is one, 0 when
    // none, -1 on a read failure.
    int read_latest(decrypt_record &r) const;
    off_t at() const { return at_; }
    std::uint64_t sequence() const { return sequence_; }

  private:
    int fd_ = -1;
    off_t at_ = 0;
    std::uint64_t sequence_ = 0;
};

// Opens the records' two files in the state directory STATE_FD
// (state_dir_fd(), or -1 when there is none), on a descriptor of their own,
// reads them and makes their room for the run. Returns 0, or -1 with errno
// set: when records_ready() then, what the records hold counts and only the
// room is missing; otherwise the records cannot be had and no file has a
// record or a mark.
int open_records(int state_fd);
// Closes what open_records opened.
void close_records();
// Opens the state directory at path for looking only, as the verification
// of a signed package does before the run changes anything: nothing is made,
// moved or removed. Returns 0, or -1 when there is no usable directory (then
// no file counts as decrypted or in progress). close_records closes it.
int open_records_to_look(const char *path);
// Whether open_records read the records: a run may begin with them.
bool records_ready();
// Says once that the run goes on without its records, with the error that
// cost them: the default build's warning.
void records_lost(int err);
// Says that a camera built with trusted keys refuses to begin without its
// records, and what to free.
void records_refused(int err);

// What state a file is in, as this camera's records tell.
enum class file_state {
    sealed,      // no record, no mark: as the package brought it
    decrypted,   // its mark matches: decrypted by an earlier run
    in_progress, // a run stopped inside it; the record and its pages say how far
    cut,         // a run stopped after cutting it: only the mode is left to give back
    torn,        // a page of the chunk in flight torn inside: no run can finish it
    mismatch,    // a record that does not describe the file: no run can finish it
    unreadable,  // a record there that cannot be read
};

// A file's record as state_of_file found it.
struct file_view {
    decrypt_record r{};
    record_slots slots;
    // For in_progress: the chunk in flight as the file holds it, and which of
    // its pages hold their plaintext already (bit i for page i).
    unsigned char *chunk = nullptr;
    std::uint64_t written_pages = 0;
    // For sealed: the file is the package staged again over the one its
    // record describes, and slots hold that stale record.
    bool restaged = false;
    file_view() = default;
    ~file_view();
    file_view(const file_view &) = delete;
    file_view &operator=(const file_view &) = delete;
};

// The one judge of a file's state, for the decryption, the resume, the
// verification and the manifest's reader alike. The record of the file comes
// first, then its mark.
file_state state_of_file(int fd, const struct stat &status, file_view &view);

// The record slots for a file about to be started: a free pair, made by
// growing the progress file when none is left. Null when there are no
// records, or after records_lost when the file could not grow.
record_slots *claim_record();
// The file's pair is free again (finished, or given up before any write).
void release_record(const record_slots &slots);
// The file's pair stays its own: it was left part decrypted.
void keep_record(const record_slots &slots, const struct stat &status);

// The walk's tallies for the end of the run.
void count_left_alone();
// Names a file left part decrypted, with the reason; it blocks the hand-off.
void count_part_decrypted(const char *why, const char *path);
// A file's decryption failed in the cipher with error (the library's first
// queued error): true when its errors are to be printed whole (the first
// file to fail so), false when it is counted with the earlier ones.
bool count_cipher_error(unsigned long error);
// Forgets the cipher errors met so far, as a run's start does.
void forget_cipher_errors();
// Prints the tallies of files left alone and of repeated cipher errors,
// closes the records and returns the number of files left part decrypted.
int decryption_summary();

// The descriptor of the records directory, or -1.
int records_dir_fd();

// For the marks: opens name in the records directory dir only if it is a
// regular file of root's own (anything else is removed unless flags only
// read), and writes length zero bytes at offset. Both return -1 with errno.
int open_record_file(int dir, const char *name, int flags);
int write_zeros(int fd, off_t at, long long length);
