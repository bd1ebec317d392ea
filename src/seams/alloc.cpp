/*
 * Forwards chunk buffers to io_buffer_alloc and zeroed arrays to std::calloc.
 */
#include "seams/alloc.hpp"

#include <cstdlib>

#include "base/buffer.hpp"

void *pkg_malloc(std::size_t size)
{
    return io_buffer_alloc(size);
}

void *pkg_calloc(std::size_t count, std::size_t size)
{
    return std::calloc(count, size);
}
