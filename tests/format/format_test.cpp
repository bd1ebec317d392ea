// The sealed format's module: the key file parser over the table of key
// files that the build's CMake reader is held to as well
// (check_key_files.cmake), and the CBC helpers against OpenSSL and its
// command line tool.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/hex.hpp"
#include "base/ossl.hpp"
#include "format/cbc.hpp"
#include "format/key_file.hpp"

namespace {

// The values that every accepted key file must yield, whatever its layout. They are written in
// lowercase because they are compared as text with the output of hex_of.
constexpr char table_key[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr char table_iv[] = "6465666768696a6b6c6d6e6f70717273";

// A file that cannot be opened reads as an empty string, with no error of its own.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The expected verdict is in each file's name: "accept-" files must all give the same key and IV,
// "refuse-" files must give some fault. A new case therefore needs only a new file in the
// directory, not a change here.
TEST(KeyFile, AcceptsAndRefusesAsTheTableSays)
{
    DIR *dir = opendir(KEY_FILES_DIR);
    ASSERT_NE(dir, nullptr);
    std::vector<std::string> names;
    // The size test comes first because size() - 4 would wrap around for a shorter name, such as
    // "." or "..", and compare would then throw.
    while (const dirent *e = readdir(dir))
        if (std::string(e->d_name).size() > 4 &&
            std::string(e->d_name).compare(std::string(e->d_name).size() - 4, 4, ".key") == 0)
            names.emplace_back(e->d_name);
    closedir(dir);
    // Without a lower bound, a wrong or empty directory would pass, as the loop below would check
    // nothing.
    ASSERT_GE(names.size(), 10U);
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        unsigned char key[sealed_key_length];
        unsigned char iv[sealed_iv_length];
        const key_file_result r =
            parse_key_file(read_file(std::string(KEY_FILES_DIR) + "/" + name), key, iv);
        if (name.rfind("accept-", 0) == 0) {
            EXPECT_EQ(r.fault, key_file_fault::none);
            EXPECT_EQ(hex_of(key, sizeof key), table_key);
            EXPECT_EQ(hex_of(iv, sizeof iv), table_iv);
        } else {
            // A .key file with neither prefix fails here, so a misspelt name cannot quietly count
            // as a refusal.
            EXPECT_EQ(name.rfind("refuse-", 0), 0U);
            EXPECT_NE(r.fault, key_file_fault::none);
        }
    }
}

TEST(KeyFile, SaysWhichLineOrWhatIsMissing)
{
    unsigned char key[sealed_key_length];
    unsigned char iv[sealed_iv_length];
    const std::string k = std::string("key=") + table_key + "\n";
    const std::string i = std::string("iv=") + table_iv + "\n";
    const struct {
        std::string text;
        key_file_fault fault;
        int line;
    } cases[] = {
        {"# c\n\n" + k + "iv=00\n", key_file_fault::bad_line, 4},
        {k + i + k, key_file_fault::bad_line, 3},
        {k, key_file_fault::no_iv, 0},
        {i, key_file_fault::no_key, 0},
        {"", key_file_fault::no_key, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const key_file_result r = parse_key_file(c.text, key, iv);
        EXPECT_EQ(r.fault, c.fault);
        EXPECT_EQ(r.line, c.line);
    }
}

// Each instance draws a fresh random key and IV, so declaring a second one gives an unrelated key.
struct cbc_key {
    unsigned char key[sealed_key_length];
    unsigned char iv[sealed_block];
    cbc_key()
    {
        RAND_bytes(key, sizeof key);
        RAND_bytes(iv, sizeof iv);
    }
};

std::vector<unsigned char> random_bytes(std::size_t length)
{
    std::vector<unsigned char> v(length);
    if (length > 0)
        RAND_bytes(v.data(), static_cast<int>(length));
    return v;
}

// OpenSSL's own one-shot encryption with padding, the reference.
std::vector<unsigned char> reference_encrypt(const cbc_key &k, const std::vector<unsigned char> &in)
{
    const cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
    // Padding adds between 1 and 16 bytes, so one block more than the input is always enough room.
    std::vector<unsigned char> out(in.size() + sealed_block);
    int n = 0;
    int m = 0;
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k.key, k.iv);
    EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &m);
    // Update writes the whole blocks it can and Final the padded last one. For 17 bytes that is 16
    // and 16, so the result is 32 bytes long.
    out.resize(static_cast<std::size_t>(n + m));
    return out;
}

TEST(Cbc, WholeBufferRoundTrips)
{
    const cbc_key k;
    // The lengths sit on both sides of a block boundary, where padding changes the output size,
    // with the empty buffer and a long one added.
    for (const std::size_t length : {0, 1, 15, 16, 17, 4096}) {
        SCOPED_TRACE(length);
        const std::vector<unsigned char> plain = random_bytes(length);
        std::vector<unsigned char> sealed(length + sealed_block);
        const long sealed_length = cbc_encrypt(k.key, k.iv, plain.data(), length, sealed.data());
        // Padding always adds something, so a whole number of blocks grows by a full block: 0
        // gives 16, 15 gives 16, and 16 and 17 both give 32.
        ASSERT_EQ(sealed_length, static_cast<long>(length - length % sealed_block + sealed_block));
        sealed.resize(static_cast<std::size_t>(sealed_length));
        EXPECT_EQ(sealed, reference_encrypt(k, plain));
        std::vector<unsigned char> back(sealed.size() + sealed_block);
        ASSERT_EQ(cbc_decrypt(k.key, k.iv, sealed.data(), sealed.size(), back.data()),
                  static_cast<long>(length));
        back.resize(length);
        EXPECT_EQ(back, plain);
        // Without padding: whole blocks only, and no more bytes than given.
        std::vector<unsigned char> raw(length + sealed_block);
        const long raw_length = cbc_encrypt(k.key, k.iv, plain.data(), length, raw.data(), false);
        // Lengths 1, 15 and 17 must be refused and have nothing further to compare. Lengths 0, 16
        // and 4096 go on, and for 0 the result must be 0, not an error.
        if (length % sealed_block != 0) {
            EXPECT_EQ(raw_length, -1);
            continue;
        }
        ASSERT_EQ(raw_length, static_cast<long>(length));
        // A CBC block depends only on its own plaintext and the blocks before it, so leaving out
        // the padding drops the last block and changes none of the earlier ones.
        EXPECT_TRUE(std::equal(raw.begin(), raw.begin() + raw_length, sealed.begin()));
        ASSERT_EQ(cbc_decrypt(k.key, k.iv, raw.data(), length, back.data(), false),
                  static_cast<long>(length));
        EXPECT_EQ(back, plain);
    }
}

TEST(Cbc, ChainInPiecesIsTheChainWhole)
{
    const cbc_key k;
    const std::vector<unsigned char> plain = random_bytes(4096);
    std::vector<unsigned char> whole(plain.size() + sealed_block);
    // Without padding, so that the reference is exactly as long as the pieces together.
    ASSERT_EQ(cbc_encrypt(k.key, k.iv, plain.data(), plain.size(), whole.data(), false), 4096);
    whole.resize(plain.size());
    const cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
    // Uneven pieces, an empty one among them; the chain carries from one to the next.
    const int pieces[] = {16, 0, 48, 1024, 16, 2992};
    std::vector<unsigned char> data = plain;
    unsigned char chain[sealed_block];
    // The block calls update chain, so it works on a copy and leaves k.iv intact for the second
    // pass.
    std::copy(k.iv, k.iv + sealed_block, chain);
    int at = 0;
    for (const int n : pieces) {
        // Encrypts in place. The empty piece must succeed and leave the chain as it was, or every
        // later block would differ from the reference.
        ASSERT_EQ(cbc_encrypt_blocks(ctx.get(), k.key, chain, data.data() + at, n), 0);
        at += n;
    }
    // The pieces must add up to the whole buffer: 16 + 0 + 48 + 1024 + 16 + 2992 = 4096.
    ASSERT_EQ(at, 4096);
    EXPECT_EQ(data, whole);
    // Encryption has moved the chain on from the IV, and decryption has to start from the IV
    // again. The context is reused for the other direction.
    std::copy(k.iv, k.iv + sealed_block, chain);
    at = 0;
    for (const int n : pieces) {
        ASSERT_EQ(cbc_decrypt_blocks(ctx.get(), k.key, chain, data.data() + at, n), 0);
        at += n;
    }
    EXPECT_EQ(data, plain);
    // 15 bytes are not a whole block, and the block calls do no padding, so this is an error.
    EXPECT_EQ(cbc_decrypt_blocks(ctx.get(), k.key, chain, data.data(), 15), -1);
}

// Runs a shell command; its standard output.
std::string output_of(const std::string &command)
{
    // If the command cannot be started the result is empty. Its exit status is not looked at, so a
    // failing command shows only through output that doesn't match.
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buffer[256];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    pclose(p);
    return out;
}

TEST(Cbc, DecryptAndHashIsOpensslsDecryptionHashed)
{
    if (std::system("command -v openssl >/dev/null") != 0)
        GTEST_SKIP() << "no openssl command";
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/format_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string work = dir;
    const cbc_key k;
    const std::string key = hex_of(k.key, sizeof k.key);
    const std::string iv = hex_of(k.iv, sizeof k.iv);
    // Across the stream's buffer, and a file of no plaintext at all.
    for (const std::size_t length : {std::size_t{0}, std::size_t{100}, cbc_stream_buffer + 17}) {
        SCOPED_TRACE(length);
        const std::vector<unsigned char> plain = random_bytes(length);
        std::ofstream(work + "/plain", std::ios::binary)
            .write(reinterpret_cast<const char *>(plain.data()),
                   static_cast<std::streamsize>(length));
        ASSERT_EQ(std::system(("openssl enc -aes-256-cbc -K " + key + " -iv " + iv + " -in " +
                               work + "/plain -out " + work + "/sealed")
                                  .c_str()),
                  0);
        // The tool decrypts and hashes independently of the code under test. With -r the digest
        // comes first on the line, which is why the comparison below takes the first 64
        // characters, the 32 bytes of a SHA-256 in hex.
        const std::string expected =
            output_of("openssl enc -d -aes-256-cbc -K " + key + " -iv " + iv + " -in " + work +
                      "/sealed | openssl dgst -sha256 -r");
        const unique_fd fd(open((work + "/sealed").c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        ASSERT_EQ(fstat(fd.get(), &st), 0);
        sha256_digest digest{};
        std::uint64_t plain_length = 0;
        std::string why;
        ASSERT_EQ(cbc_decrypt_hash(fd.get(), static_cast<std::uint64_t>(st.st_size), k.key, k.iv,
                                   digest, plain_length, why),
                  0)
            << why;
        EXPECT_EQ(plain_length, length);
        EXPECT_EQ(hex_of(digest.data(), digest.size()), expected.substr(0, 64));
        // Another key: refused, never hashed.
        cbc_key other;
        EXPECT_EQ(cbc_decrypt_hash(fd.get(), static_cast<std::uint64_t>(st.st_size), other.key,
                                   other.iv, digest, plain_length, why),
                  -1);
    }
    std::system(("rm -rf " + work).c_str());
}

} // namespace
