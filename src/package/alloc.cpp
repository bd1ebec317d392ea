/*
 * Both calls forward to the C heap, so std::free releases results.
 */
#include "package/alloc.hpp"

#include <cstdlib>

void *pkg_malloc(std::size_t size)
{
    return std::malloc(size);
}

void *pkg_calloc(std::size_t count, std::size_t size)
{
    return std::calloc(count, size);
}
