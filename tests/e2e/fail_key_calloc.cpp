// Test-only preload: every allocation of 1025 zeroed bytes fails, which is
// how pkg-unpack allocates each half of its key material. Nothing else of the
// run asks for that size.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <dlfcn.h>

namespace {

// The processes that pkg-unpack starts allocate as they please.
__attribute__((constructor)) void only_this_process()
{
    unsetenv("LD_PRELOAD");
}

} // namespace

extern "C" void *calloc(std::size_t count, std::size_t size)
{
    using calloc_fn = void *(*)(std::size_t, std::size_t);
    static calloc_fn real = nullptr;
    static bool resolving = false;
    if (count <= 1025 && size <= 1025 && count * size == 1025) {
        errno = ENOMEM;
        return nullptr;
    }
    if (real == nullptr) {
        // dlsym may allocate through here; the C library copes with a null.
        if (resolving)
            return nullptr;
        resolving = true;
        real = reinterpret_cast<calloc_fn>(dlsym(RTLD_NEXT, "calloc"));
        resolving = false;
    }
    return real(count, size);
}
