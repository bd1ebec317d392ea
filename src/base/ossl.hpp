// Owners for OpenSSL's handles, so that every path releases what it made.
#pragma once

#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/store.h>

// One stateless deleter for the handle types aliased below: unique_ptr passes its own pointer type
// and overload resolution picks the matching OpenSSL call. A handle type needs an overload here
// before it can get an alias.
struct ossl_freer {
    void operator()(EVP_CIPHER_CTX *p) const { EVP_CIPHER_CTX_free(p); }
    void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
    // BIO_free releases a single BIO, not the rest of a chain.
    void operator()(BIO *p) const { BIO_free(p); }
    void operator()(OSSL_STORE_CTX *p) const { OSSL_STORE_close(p); }
};

using cipher_ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, ossl_freer>;
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, ossl_freer>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, ossl_freer>;
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, ossl_freer>;
using bio_ptr = std::unique_ptr<BIO, ossl_freer>;
using store_ctx_ptr = std::unique_ptr<OSSL_STORE_CTX, ossl_freer>;
