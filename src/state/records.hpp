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
#include <vector>

#include "base/error.hpp"
#include "format/camera.hpp"
#include "format/sealed.hpp"
#include "state/mark.hpp"
#include "state/record_file.hpp"
#include "state/state_dir.hpp"

// The records' files live directly in the state directory.
constexpr const char *const records_path = state_dir_path;

// Pages as the kernel writes them: a kill stops a write between two pages.
constexpr int record_page_size = 4096;
// The pages one record describes: the largest chunk a decryption may write
// between two records.
constexpr int record_max_pages = 64;
constexpr int record_chunk_capacity = record_max_pages * record_page_size;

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
[[nodiscard]] std::uint64_t page_hash(const unsigned char *page, int length);

// One pair of slots: a record file at an offset.
class record_slots {
  public:
    record_slots() = default;
    record_slots(int fd, off_t at, std::uint64_t sequence) : fd_(fd), at_(at), sequence_(sequence)
    {
    }
    // Writes r into the older slot.
    expected<void> write(decrypt_record &r);
    // Fills r with the newer whole slot: whether there is one.
    expected<bool> read_latest(decrypt_record &r) const;
    off_t at() const { return at_; }
    std::uint64_t sequence() const { return sequence_; }

  private:
    int fd_ = -1;
    off_t at_ = 0;
    std::uint64_t sequence_ = 0;
};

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

// The run's records: the progress file's pairs and the marks, in the state
// directory, on a descriptor of their own. Made empty (no file has a record
// or a mark); the functions below open, read and change them.
class records {
  public:
    records() = default;
    ~records();
    records(const records &) = delete;
    records &operator=(const records &) = delete;

    friend expected<void> open_records(records &recs, int state_fd, long long mark_room);
    friend expected<void> open_records_to_look(records &recs, const char *path);
    friend void close_records(records &recs);
    friend bool records_ready(const records &recs);
    friend void records_lost(records &recs, int err);
    friend file_state state_of_file(const records &recs, int fd, const struct stat &status,
                                    file_view &view);
    friend record_slots *claim_record(records &recs);
    friend void release_record(records &recs, const record_slots &slots);
    friend void keep_record(records &recs, const record_slots &slots, const struct stat &status);
    friend expected<void> make_decrypted_mark(records &recs, const struct stat &status,
                                              long long plain_length, const unsigned char *last,
                                              int last_length);
    friend bool has_decrypted_mark(const records &recs, int fd, const struct stat &status);
    friend void mark_empty_file(records &recs, int fd);
    friend void remove_decrypted_mark(records &recs, const struct stat &status,
                                      long long plain_length, const unsigned char *last,
                                      int last_length);

  private:
    // A pair of the progress file as the run knows it.
    struct pair_use {
        bool busy;    // a file's own: in hand, left part decrypted, or of the first format
        bool foreign; // a record of the first format: its file does not match
        std::uint64_t dev;
        std::uint64_t ino;
        std::uint64_t sequence; // of its newest whole slot, for the next write
    };

    // What find_record found for a file.
    enum class lookup { none, record, foreign };

    expected<void> read_pairs();
    [[nodiscard]] bool pairs_enough() const;
    expected<void> add_pair();
    expected<void> load(bool make);
    expected<void> make_room(long long mark_room);
    expected<lookup> find_record(const struct stat &status, file_view &view) const;
    // Appends a mark with add, once the marks file is there; a failure costs
    // the records, as records_lost says.
    template <typename Add> expected<void> add_mark(Add add);

    int dir_fd_ = -1;
    int progress_fd_ = -1;
    bool ready_ = false;
    bool lost_ = false;
    std::vector<pair_use> pairs_;
    record_slots in_hand_;
    marks marks_;
};

// Opens the records' two files in the state directory STATE_FD (-1 when
// there is none), on a descriptor of their own, reads them and makes their
// room for the run: spare pairs, and mark_room marks (one for each file of
// the package). On a failure, when records_ready() then, what the records
// hold counts and only the room is missing; otherwise the records cannot be
// had and no file has a record or a mark.
expected<void> open_records(records &recs, int state_fd, long long mark_room);
// Opens the state directory at path for looking only, as the verification
// of a signed package does before the run changes anything: nothing is made,
// moved or removed. Fails when there is no usable directory (then no file
// counts as decrypted or in progress). close_records closes it.
expected<void> open_records_to_look(records &recs, const char *path);
// Closes what open_records opened: the records are empty again.
void close_records(records &recs);
// Whether open_records read the records: a run may begin with them.
[[nodiscard]] bool records_ready(const records &recs);
// Says once that the run goes on without its records, with the error that
// cost them: the default build's warning.
void records_lost(records &recs, int err);
// Says that a camera built with trusted keys refuses to begin without its
// records, and what to free for them with mark_room marks.
void records_refused(int err, long long mark_room);

// The one judge of a file's state, for the decryption, the resume, the
// verification and the manifest's reader alike. The record of the file comes
// first, then its mark.
[[nodiscard]] file_state state_of_file(const records &recs, int fd, const struct stat &status,
                                       file_view &view);

// The record slots for a file about to be started: a free pair, made by
// growing the progress file when none is left. Null when there are no
// records, or after records_lost when the file could not grow.
[[nodiscard]] record_slots *claim_record(records &recs);
// The file's pair is free again (finished, or given up before any write).
void release_record(records &recs, const record_slots &slots);
// The file's pair stays its own: it was left part decrypted.
void keep_record(records &recs, const record_slots &slots, const struct stat &status);

// Marks the file status names as decrypted to plain_length bytes ending in
// last (the plaintext's last min(16, plain_length) bytes), before it is
// decrypted: the mark matches once the file is cut to that length. When the
// mark cannot be made, records_lost has said so, unless there were no
// records at all.
expected<void> make_decrypted_mark(records &recs, const struct stat &status, long long plain_length,
                                   const unsigned char *last, int last_length);
// True when the open file, whose status is given, carries a mark that
// matches its length and last bytes.
[[nodiscard]] bool has_decrypted_mark(const records &recs, int fd, const struct stat &status);
// Marks the open file of no bytes as decrypted; nothing more said on a failure.
void mark_empty_file(records &recs, int fd);
// Takes back a mark made for a file that was left as it was.
void remove_decrypted_mark(records &recs, const struct stat &status, long long plain_length,
                           const unsigned char *last, int last_length);
