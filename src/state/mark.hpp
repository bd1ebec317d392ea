// The mark a decrypted file carries, so that a later run does not take its
// plaintext for ciphertext: only the padding tells them apart, and a
// plaintext of whole blocks passes for ciphertext about once in 256.
//
// A mark is a 64-byte entry of the records' marks file that holds the file's
// device, inode, plaintext length and last plaintext bytes: keyed by the
// inode and confirmed by the content, so that neither a mode change nor kept
// modification times fool it, and a file written since (sealed again in
// place, say) no longer counts as marked. A file of no bytes has nothing to
// confirm with and is marked with its modification time instead. The entries
// are appended into room made beforehand, so a mark costs no inode.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// Opens the marks file in the records directory dir_fd and reads its marks.
// With make, the file is made when missing and given room for at least room
// more marks. Returns 0, or -1 with errno set; the marks read are kept when
// only the room could not be made.
int load_marks(int dir_fd, bool make, long long room);
// Makes room for at least room more marks. Returns 0, or -1 with errno set.
int make_mark_room(long long room);
// Forgets the marks and closes their file.
void close_marks();
// Bytes that room marks take.
long long marks_bytes(long long room);

// True when the open file, whose status is given, carries a mark that
// matches its length and last bytes.
bool has_decrypted_mark(int fd, const struct stat &status);

// Marks the file status names as decrypted to plain_length bytes ending in
// last (the plaintext's last min(16, plain_length) bytes), before it is
// decrypted: the mark matches once the file is cut to that length. Returns
// 0, or -1 with errno set when the mark cannot be made (records_lost has
// then said so, unless there were no records at all).
int make_decrypted_mark(const struct stat &status, long long plain_length,
                        const unsigned char *last, int last_length);
// Marks the open file of no bytes as decrypted; nothing said on a failure.
void mark_empty_file(int fd);
// Takes back a mark made for a file that was left as it was.
void remove_decrypted_mark(const struct stat &status, long long plain_length,
                           const unsigned char *last, int last_length);
