// Test stand-in for the program's I/O calls, and a hook into the crypto
// library's allocator.
#include "seams/io_seam.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/buffer.hpp"
#include "seams/io.hpp"

namespace {

struct fault {
    int countdown = 0;
    int err = 0;
    long partial = 0;
    bool fired = false;
    bool sticky = false;
    io_buffer_count buffers{0, 0};
};

// One slot for each io_call, indexed by the enumerator's value, so the size has to grow with that
// enum.
fault faults[4];

fault &of(io_call call)
{
    return faults[static_cast<int>(call)];
}

// True when this call is the one to fail.
bool fail_now(fault &f)
{
    // The positive check comes first, so a fault that is off stays at 0 and never counts down
    // below it.
    if (f.countdown > 0 && --f.countdown == 0) {
        f.fired = true;
        // Back at 1, the counter reaches 0 again on the next call, so that call and each one after
        // it fail as well.
        if (f.sticky)
            f.countdown = 1;
        return true;
    }
    return false;
}

void count_buffer(fault &f, const void *data, size_t length)
{
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    f.buffers.handed++;
    // A buffer shorter than io_buffer_alignment needs only a 64-byte start. One that breaks both
    // conditions still counts once.
    if (at % 64 != 0 || (length >= io_buffer_alignment && at % io_buffer_alignment != 0))
        f.buffers.misaligned++;
}

int failed(int err)
{
    errno = err;
    return -1;
}

// Kept apart from faults, so clear_io_faults leaves it as it is.
fault crypto_fault;
bool crypto_hooked = false;

void *crypto_malloc(std::size_t size, const char *, int)
{
    return fail_now(crypto_fault) ? nullptr : std::malloc(size);
}

void *crypto_realloc(void *p, std::size_t size, const char *, int)
{
    // On an injected failure p stays allocated and still belongs to the caller, as after a real
    // failed realloc.
    return fail_now(crypto_fault) ? nullptr : std::realloc(p, size);
}

void crypto_free(void *p, const char *, int)
{
    std::free(p);
}

// Only possible before the library's first allocation: at start-up.
const bool hook_crypto = [] {
    crypto_hooked = CRYPTO_set_mem_functions(crypto_malloc, crypto_realloc, crypto_free) == 1;
    return crypto_hooked;
}();

} // namespace

void fail_nth_io(io_call call, int n, int err, long partial)
{
    // Replacing the whole struct also resets fired and the buffer counts, so both describe only
    // what happens after this call.
    of(call) = fault{n, err, partial, false, false, {0, 0}};
}

void fail_from_nth_io(io_call call, int n, int err)
{
    of(call) = fault{n, err, 0, false, true, {0, 0}};
}

io_buffer_count io_buffers(io_call call)
{
    return of(call).buffers;
}

bool io_fault_fired(io_call call)
{
    return of(call).fired;
}

void clear_io_faults()
{
    for (auto &f : faults)
        f = fault{};
}

bool fail_nth_crypto_allocation(int n)
{
    crypto_fault = fault{n, ENOMEM, 0, false, false, {0, 0}};
    return crypto_hooked;
}

bool crypto_allocation_fault_fired()
{
    return crypto_fault.fired;
}

ssize_t pkg_pread(int fd, void *data, size_t length, off_t offset)
{
    fault &f = of(io_call::read);
    // Counted before the fault is decided, so a call that is made to fail still shows in
    // io_buffers.
    count_buffer(f, data, length);
    if (fail_now(f))
        return f.err == 0 ? 0 : failed(f.err);
    return pread(fd, data, length, offset);
}

ssize_t pkg_pwrite(int fd, const void *data, size_t length, off_t offset)
{
    fault &f = of(io_call::write);
    count_buffer(f, data, length);
    if (!fail_now(f))
        return pwrite(fd, data, length, offset);
    // Only a count below length can be a short write; otherwise the call fails outright. With
    // partial 5 and length 16, five bytes are written, the counter goes back to 1 and partial to
    // 0, so the next write fails with err.
    if (f.partial > 0 && static_cast<size_t>(f.partial) < length) {
        const ssize_t n = pwrite(fd, data, f.partial, offset);
        f.countdown = 1;
        f.partial = 0;
        return n;
    }
    return failed(f.err);
}

int pkg_ftruncate(int fd, off_t length)
{
    fault &f = of(io_call::truncate);
    return fail_now(f) ? failed(f.err) : ftruncate(fd, length);
}

int pkg_fchmod(int fd, mode_t mode)
{
    fault &f = of(io_call::chmod);
    return fail_now(f) ? failed(f.err) : fchmod(fd, mode);
}
