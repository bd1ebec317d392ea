// Owners for C handles, so that every path of an operation releases what it
// opened or allocated.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <openssl/evp.h>
#include <unistd.h>

#include "base/fd.hpp"

struct file_closer {
    void operator()(FILE *f) const { std::fclose(f); }
};
struct dir_closer {
    void operator()(DIR *d) const { closedir(d); }
};
struct cipher_ctx_freer {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
struct heap_freer {
    void operator()(void *p) const { std::free(p); }
};

using file_ptr = std::unique_ptr<FILE, file_closer>;
using dir_ptr = std::unique_ptr<DIR, dir_closer>;
using cipher_ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_freer>;
using heap_bytes = std::unique_ptr<unsigned char, heap_freer>;
