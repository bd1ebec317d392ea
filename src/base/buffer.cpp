/*
 * Takes page-aligned memory from posix_memalign, whose returned error goes into errno, and hands
 * it out raw or owned.
 */
#include "base/buffer.hpp"

#include <cerrno>

void *io_buffer_alloc(std::size_t size)
{
    void *p = nullptr;
    const int err = posix_memalign(&p, io_buffer_alignment, size);
    if (err != 0) {
        errno = err;
        return nullptr;
    }
    return p;
}

io_buffer make_io_buffer(std::size_t size)
{
    return io_buffer(static_cast<unsigned char *>(io_buffer_alloc(size)));
}
