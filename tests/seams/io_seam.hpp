// Faults for the program's I/O calls (src/seams/io.hpp) and for the crypto
// library's allocations, injected one at a time.
#pragma once

enum class io_call { read, write, truncate, chmod };

// Makes the n-th call of `call` from now (1 = the next) fail with err; n = 0
// turns it off. A read with err 0 finds the end of the file instead. A write
// with partial > 0 first puts that many bytes into the file and returns their
// count, as a disk that fills up part-way; the write after it then fails.
void fail_nth_io(io_call call, int n, int err, long partial = 0);

// Makes the n-th call of `call` from now and every one after it fail with err.
void fail_from_nth_io(io_call call, int n, int err);

// Whether the fault set by fail_nth_io for `call` has happened.
bool io_fault_fired(io_call call);

// Turns every I/O fault off.
void clear_io_faults();

// The buffers handed to `call` (a read or a write) since its fault was last
// set or cleared: how many, and how many of them started off a 64-byte line
// or, a page long or more, off a page.
struct io_buffer_count {
    int handed;
    int misaligned;
};
io_buffer_count io_buffers(io_call call);

// Makes the n-th allocation of the crypto library from now fail; 0 turns it
// off. Returns false where the library's allocator could not be replaced.
bool fail_nth_crypto_allocation(int n);
bool crypto_allocation_fault_fired();
