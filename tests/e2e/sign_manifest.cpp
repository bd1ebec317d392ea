// Test helper: signs a hand-made manifest body with a test key, so that the
// parser's refusals are reached through a correctly signed manifest.
//
//   sign_manifest KEY.pem <BODY >MANIFEST
#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>
#include <openssl/pem.h>
#include <string>

#include "manifest/manifest.hpp"

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: sign_manifest KEY.pem <BODY >MANIFEST\n");
        return 2;
    }
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(argv[1], "re"), std::fclose);
    const pkey_ptr key(f ? PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) {
        std::fprintf(stderr, "sign_manifest: %s: no private key\n", argv[1]);
        return 1;
    }
    const std::string body((std::istreambuf_iterator<char>(std::cin)),
                           std::istreambuf_iterator<char>());
    std::string line;
    std::string why;
    if (manifest_sign(body, key.get(), line, why) != 0) {
        std::fprintf(stderr, "sign_manifest: %s\n", why.c_str());
        return 1;
    }
    std::cout << body << line;
    return std::cout.flush() ? 0 : 1;
}
