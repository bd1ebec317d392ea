// The one allocation of an I/O buffer, for both programs. Every buffer that
// a read fills or a write empties starts on a page: on some CPUs the kernel
// copies into one that starts a few bytes past a 64-byte line at a third of
// the speed, and a large new[] or malloc returns one 16 bytes into its page.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

// A page on every camera; any cache line divides it.
constexpr std::size_t io_buffer_alignment = 4096;

// size bytes starting on a page, released with std::free; null when out of
// memory.
void *io_buffer_alloc(std::size_t size);

struct io_buffer_freer {
    void operator()(unsigned char *p) const { std::free(p); }
};
using io_buffer = std::unique_ptr<unsigned char[], io_buffer_freer>;

// The same, owned; empty when out of memory.
io_buffer make_io_buffer(std::size_t size);
