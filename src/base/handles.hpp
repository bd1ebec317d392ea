// Owners for C handles, so that every path of an operation releases what it
// opened or allocated.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <unistd.h>

#include "base/fd.hpp"
#include "base/ossl.hpp"

struct file_closer {
    void operator()(FILE *f) const { std::fclose(f); }
};
struct dir_closer {
    void operator()(DIR *d) const { closedir(d); }
};
struct heap_freer {
    void operator()(void *p) const { std::free(p); }
};

using file_ptr = std::unique_ptr<FILE, file_closer>;
using dir_ptr = std::unique_ptr<DIR, dir_closer>;
using heap_bytes = std::unique_ptr<unsigned char, heap_freer>;
