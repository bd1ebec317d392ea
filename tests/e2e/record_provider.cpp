// Test-only crypto provider module: records that the library loaded it, by
// creating the file named in PKG_PROVIDER_RECORD, and offers no algorithms.
#include <cstdio>
#include <cstdlib>
#include <openssl/core.h>

extern "C" int OSSL_provider_init(const OSSL_CORE_HANDLE *, const OSSL_DISPATCH *,
                                  const OSSL_DISPATCH **out, void **provider_context)
{
    static const OSSL_DISPATCH nothing[] = {{0, nullptr}};
    const char *record = std::getenv("PKG_PROVIDER_RECORD");
    if (record != nullptr) {
        if (FILE *f = std::fopen(record, "we")) {
            std::fputs("loaded\n", f);
            std::fclose(f);
        }
    }
    *out = nothing;
    *provider_context = nullptr;
    return 1;
}
