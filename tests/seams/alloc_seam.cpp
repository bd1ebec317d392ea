// Test stand-in for the program's allocation functions.
#include <cstdlib>

#include "base/buffer.hpp"
#include "seams/alloc.hpp"
#include "test_support.hpp"

namespace {
int countdown = 0;

bool fail_now()
{
    // The counter moves only while it is positive and rests at 0 after firing: with n = 2 the
    // first call leaves 1, the second fails and later ones succeed.
    if (countdown > 0 && --countdown == 0)
        return true;
    return false;
}
} // namespace

void fail_nth_allocation(int n)
{
    countdown = n;
}

void *pkg_malloc(std::size_t size)
{
    return fail_now() ? nullptr : io_buffer_alloc(size);
}

void *pkg_calloc(std::size_t count, std::size_t size)
{
    return fail_now() ? nullptr : std::calloc(count, size);
}
