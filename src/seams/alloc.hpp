// Allocation seam: the program links alloc.cpp, the tests link a stand-in
// that can make any single allocation fail.
#pragma once

#include <cstddef>

// A chunk buffer, aligned as io_buffer_alloc aligns it (in the stand-in too);
// released with std::free.
[[nodiscard]] void *pkg_malloc(std::size_t size);
[[nodiscard]] void *pkg_calloc(std::size_t count, std::size_t size);
