// Allocation seam: the program links alloc.cpp, the tests link a stand-in
// that can make any single allocation fail.
#pragma once

#include <cstddef>

void *pkg_malloc(std::size_t size);
void *pkg_calloc(std::size_t count, std::size_t size);
