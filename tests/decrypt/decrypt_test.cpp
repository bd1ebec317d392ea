/*
 * Runs decrypt() on prepared files and judges the outcome by the result, the program's own
 * messages in out, the crypto library's in err, and the file's bytes and mode afterwards.
 * Decryption works in place, so a failure found before the first write must leave the ciphertext
 * exactly as it was. The first tests work in a temporary directory; the Sandbox classes use the
 * camera's fixed paths or mount file systems, and skip outside the sandbox. Only the last test
 * lets a write fail half-way, then runs decrypt() again to resume from the record.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "decrypt/file_io.hpp"
#include "decrypt/package.hpp"
#include "format/camera.hpp"
#include "state/records.hpp"
#include "test_support.hpp"

namespace {

class DecryptTest : public temp_dir_test {};

// A wrong key of the 32 bytes AES-256 takes; the 22 bytes not listed are zero.
const unsigned char other_key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

constexpr std::size_t chunk = decrypt_chunk_size;

std::string hex(const unsigned char *p, int n)
{
    std::string s;
    // Two digits and the NUL that snprintf adds. The bytes are unsigned, so none is sign-extended
    // to more than two digits.
    char two[3];
    for (int i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", p[i]);
        s += two;
    }
    return s;
}

// The openssl command line under the package key: how packages are made.
void openssl_enc(const char *direction, const std::string &in, const std::string &out)
{
    // With the key and IV given outright, openssl derives nothing from a password and writes no
    // salt header, so the output is bare ciphertext. The paths stand in single quotes for the
    // shell and must not contain one.
    const std::string cmd = "openssl enc " + std::string(direction) + " -aes-256-cbc -K " +
                            hex(package_key, package_key_length) + " -iv " +
                            hex(package_iv, package_iv_length) + " -in '" + in + "' -out '" + out +
                            "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The kernel can drop the setuid and setgid bits when a file is written, so 04755 and 02711
// survive only if the mode is set again after the last write. The first text has 14 bytes and gets
// 2 of padding; the 16-byte one gets a whole block, 32 in all.
TEST_F(DecryptTest, KnownPlaintextsKeepTheirModes)
{
    const struct {
        std::string plain;
        mode_t mode;
    } cases[] = {
        {"hello, camera\n", 0644},
        {std::string(16, 'b'), 04755}, // whole block of padding
        {std::string(100000, '\0') + "tail", 02711},
        {"sticky", 01777},
        {"private", 0600},
        {"", 0640}, // only padding: the file ends up empty
    };
    for (const auto &c : cases) {
        write_file(path("f"), encrypt(c.plain), c.mode);
        const auto got = decrypt(path("f"));
        EXPECT_EQ(got.result, 0);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(read_file(path("f")), c.plain);
        EXPECT_EQ(file_mode(path("f")), c.mode);
    }
}

// The wrong key shows only in the padding of the last block. About one wrong key in 256 would
// leave a valid final byte 01 by chance, so a new key or plaintext here may stop failing. The
// ragged case is 16 bytes padded to 32, plus one: 33 is no multiple of 16.
TEST_F(DecryptTest, CipherFailuresLeaveTheFileUntouched)
{
    const struct {
        const char *name;
        std::string bytes;
        const char *reason;
    } cases[] = {
        {"other key", encrypt("some secret firmware", other_key), "bad decrypt"},
        {"empty", "", "wrong final block length"},
        {"ragged", encrypt("0123456789abcdef") + "x", "wrong final block length"},
    };
    for (const auto &c : cases) {
        write_file(path("f"), c.bytes, 0755);
        const auto got = decrypt(path("f"));
        EXPECT_EQ(got.result, -1) << c.name;
        EXPECT_EQ(got.out, "") << c.name;
        EXPECT_NE(got.err.find(c.reason), std::string::npos) << c.name << ": " << got.err;
        EXPECT_EQ(read_file(path("f")), c.bytes) << c.name;
        EXPECT_EQ(file_mode(path("f")), 0755) << c.name;
    }
}

TEST_F(DecryptTest, ChunkBufferAllocationFailure)
{
    const std::string cipher = encrypt("plaintext");
    write_file(path("f"), cipher);
    fail_nth_allocation(1); // the chunk buffer is the one allocation
    const auto got = decrypt(path("f"));
    // Turned off before the checks, which must not run into the fault themselves.
    fail_nth_allocation(0);
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.out, "Insufficient memory\n");
    EXPECT_EQ(read_file(path("f")), cipher);
}

TEST_F(DecryptTest, RefusesWhatIsNotARegularFile)
{
    // Opening a FIFO for reading alone blocks until a writer comes, and here none does, so a plain
    // blocking open would never return.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    const auto got = decrypt(path("fifo")); // must not hang
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.out, "Not a regular file: " + path("fifo") + "\n");
}

// Sizes around the chunk boundaries: a last block alone in its chunk, a
// chunk that ends right at the padding, several whole chunks. The result is
// what `openssl enc -d` makes of the same bytes.
TEST_F(DecryptTest, SeveralChunksMatchOpensslDecryption)
{
    // Padding adds 1 to 16 bytes, so chunk - 17 gives a ciphertext one block short of a chunk,
    // chunk - 16 and chunk - 1 both fill it exactly, and chunk spills a block of pure padding into
    // a second chunk.
    const std::size_t sizes[] = {chunk - 17, chunk - 16,     chunk - 1, chunk,
                                 chunk + 1,  2 * chunk + 15, 3 * chunk};
    for (const std::size_t size : sizes) {
        const std::string plain = random_bytes(size, static_cast<unsigned>(size));
        write_file(path("plain"), plain);
        openssl_enc("-e", path("plain"), path("f"));
        openssl_enc("-d", path("f"), path("openssl"));
        // openssl creates the file with a mode that depends on the umask; the check below needs a
        // known one.
        chmod(path("f").c_str(), 0640);
        const auto got = decrypt(path("f"));
        EXPECT_EQ(got.result, 0) << size;
        EXPECT_EQ(got.out, "") << size;
        EXPECT_EQ(got.err, "") << size;
        const std::string after = read_file(path("f"));
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch,
        // here up to three chunks of binary.
        EXPECT_TRUE(after == read_file(path("openssl"))) << size;
        EXPECT_TRUE(after == plain) << size;
        EXPECT_EQ(file_mode(path("f")), 0640) << size;
    }
}

// The outcome is decided from the last block before anything is written.
TEST_F(DecryptTest, FailuresOfLargeFilesWriteNothing)
{
    // One byte of padding makes this exactly three chunks of ciphertext. A decryption that wrote
    // each chunk before looking at the end would have changed the first ones by the time it
    // failed.
    const std::string plain = random_bytes(3 * chunk - 1, 7);
    const struct {
        const char *name;
        std::string bytes;
        const char *reason;
    } cases[] = {
        {"other key", encrypt(plain, other_key), "bad decrypt"},
        {"ragged", encrypt(plain) + "abcde", "wrong final block length"},
    };
    for (const auto &c : cases) {
        write_file(path("f"), c.bytes, 0600);
        const auto got = decrypt(path("f"));
        EXPECT_EQ(got.result, -1) << c.name;
        EXPECT_EQ(got.out, "") << c.name;
        EXPECT_NE(got.err.find(c.reason), std::string::npos) << c.name << ": " << got.err;
        EXPECT_TRUE(read_file(path("f")) == c.bytes) << c.name;
    }
}

TEST_F(DecryptTest, RefusalsBeforeAnyCipherCall)
{
    // The link points at good ciphertext: if it were followed, decryption would succeed and change
    // the target, which the last check would notice.
    const std::string cipher = encrypt("data");
    write_file(path("plain"), cipher);
    ASSERT_EQ(symlink(path("plain").c_str(), path("link").c_str()), 0);
    ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
    // 2 GiB without taking the space.
    const int fd = open(path("big").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    // 0x80000000 is 2147483648, one more than a 32-bit signed int can hold, and must be refused
    // with EFBIG.
    ASSERT_EQ(ftruncate(fd, 0x80000000LL), 0);
    close(fd);
    const auto text = [](int e) {
        return "(" + std::to_string(e) + ":" + std::strerror(e) + ")\n";
    };
    const struct {
        std::string path;
        std::string out;
    } cases[] = {
        {path("missing"), "Open file fail " + path("missing") + " " + text(ENOENT)},
        {path("link"), "Not a regular file: " + path("link") + "\n"},
        {path("dir"), "Not a regular file: " + path("dir") + "\n"},
        {"/dev/null", "Not a regular file: /dev/null\n"},
        {path("big"), "get file size fail " + text(EFBIG)},
    };
    for (const auto &c : cases) {
        const auto got = decrypt(c.path);
        EXPECT_EQ(got.result, -1) << c.path;
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.err, "") << c.path;
    }
    struct stat st {};
    ASSERT_EQ(stat(path("big").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0x80000000LL);
    EXPECT_EQ(read_file(path("plain")), cipher);
}

// The flash image rule lives at the camera's fixed paths: these run only in
// the sandbox (tests/sandbox.sh), with a private /mnt and /usr/bin.
class SandboxFlashImage : public run_test {
  protected:
    // The sandbox check has to come first: GTEST_SKIP returns from here, so outside the sandbox
    // nothing is unlinked at the real paths and the test body does not run.
    void SetUp() override
    {
        if (!in_sandbox())
            GTEST_SKIP() << "needs tests/sandbox.sh";
        unlink(package_verifier_path);
        unlink(flash_image_path);
        fresh_records(records_path);
    }
    // Sets what decides the trailer: with a file at this path the whole image is taken as
    // ciphertext, without one its last 8 bytes are cut off first.
    void verifier(bool present)
    {
        if (present)
            write_file(package_verifier_path, "", 0644); // not executable: still present
        else
            unlink(package_verifier_path);
    }
    // Gives 0 when stat fails, since st starts zeroed; two missing files would therefore compare
    // equal.
    static ino_t inode(const char *p)
    {
        struct stat st {};
        stat(p, &st);
        return st.st_ino;
    }
};

TEST_F(SandboxFlashImage, TrailerRule)
{
    const std::string plain(20, 'F');
    const std::string cipher = encrypt(plain); // 32 bytes
    const std::string trailer = "TRAILER!";
    const std::string big = random_bytes(2 * chunk, 3); // ciphertext ends a block past a chunk
    // The 20 bytes of plaintext become 32 of ciphertext, 40 with the trailer. Without the verifier
    // 40 - 8 = 32 decrypts; with it all 40 are taken, and 40 is no multiple of 16. The trailer
    // alone leaves 0 bytes, which fails like an empty file, while 3 bytes cannot even hold a
    // trailer and get a message of their own.
    const struct {
        const char *name;
        bool verifier;
        std::string image;
        int result;
        std::string after; // file content afterwards
        const char *reason;
        // Rows that print nothing leave this out and get the empty string.
        const char *out = "";
    } cases[] = {
        {"trailer, no verifier", false, cipher + trailer, 0, plain, nullptr},
        {"no trailer, verifier", true, cipher, 0, plain, nullptr},
        {"trailer, verifier", true, cipher + trailer, -1, cipher + trailer,
         "wrong final block length"},
        {"8 bytes, no verifier", false, trailer, -1, trailer, "wrong final block length"},
        {"3 bytes, no verifier", false, "abc", -1, "abc", nullptr,
         "Flash image shorter than its trailer: /mnt/ramdisk/flash.bin\n"},
        {"other key", false, encrypt(plain, other_key) + trailer, -1,
         encrypt(plain, other_key) + trailer, "bad decrypt"},
        {"only padding", false, encrypt("") + trailer, 0, "", nullptr},
        {"several chunks, trailer, no verifier", false, encrypt(big) + trailer, 0, big, nullptr},
        {"several chunks, verifier", true, encrypt(big), 0, big, nullptr},
    };
    for (const auto &c : cases) {
        verifier(c.verifier);
        write_file(flash_image_path, c.image, 0640);
        const auto got = decrypt(flash_image_path);
        EXPECT_EQ(got.result, c.result) << c.name;
        EXPECT_EQ(got.out, c.out) << c.name;
        if (c.reason) {
            EXPECT_NE(got.err.find(c.reason), std::string::npos) << c.name << ": " << got.err;
        }
        EXPECT_EQ(read_file(flash_image_path), c.after) << c.name;
        EXPECT_EQ(file_mode(flash_image_path), 0640) << c.name;
    }
}

TEST_F(SandboxFlashImage, KeptAfterChunkBufferAllocationFailure)
{
    // 16 bytes of ciphertext and 8 of trailer. Were the trailer cut off before the buffer is
    // obtained, the next run would cut 8 bytes of ciphertext.
    const std::string image = encrypt("image") + "TRAILER!";
    write_file(flash_image_path, image, 0600);
    fail_nth_allocation(1);
    const auto got = decrypt(flash_image_path);
    fail_nth_allocation(0);
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.out, "Insufficient memory\n");
    EXPECT_EQ(read_file(flash_image_path), image);
    EXPECT_EQ(file_mode(flash_image_path), 0600);
}

TEST_F(SandboxFlashImage, MissingImage)
{
    const auto got = decrypt(flash_image_path);
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.out, std::string("Open file fail ") + flash_image_path +
                           " (2:" + std::strerror(2) + ")\n");
    // The failed open must not have created the file; SetUp removed any earlier one.
    EXPECT_NE(access(flash_image_path, F_OK), 0);
}

// The path is compared as text, so the doubled slash reaches the same file without the trailer
// rule. No verifier is present, and under the rule the 16 bytes of ciphertext would lose 8 and
// fail.
TEST_F(SandboxFlashImage, OtherSpellingIsAPlainFile)
{
    const std::string cipher = encrypt("whole");
    write_file(flash_image_path, cipher, 0644);
    const ino_t before = inode(flash_image_path);
    const auto got = decrypt("/mnt/ramdisk//flash.bin");
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(read_file(flash_image_path), "whole");
    EXPECT_EQ(inode(flash_image_path), before); // rewritten in place, not removed
}

TEST_F(SandboxFlashImage, ReadOnlyFileSystemKeepsTheCiphertext)
{
    const std::string cipher = encrypt("data");
    ASSERT_EQ(mkdir("/mnt/ramdisk/ro", 0755), 0);
    write_file("/mnt/ramdisk/ro/f", cipher);
    // Two mounts, because a bind mount takes the read-only flag only when remounted. Error 30 is
    // EROFS, which comes from opening the file for writing, before any byte is read.
    ASSERT_EQ(std::system("mount --bind /mnt/ramdisk/ro /mnt/ramdisk/ro && "
                          "mount -o remount,bind,ro /mnt/ramdisk/ro"),
              0);
    const auto got = decrypt("/mnt/ramdisk/ro/f");
    std::system("umount /mnt/ramdisk/ro");
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.out,
              "Open file fail /mnt/ramdisk/ro/f (30:" + std::string(std::strerror(30)) + ")\n");
    EXPECT_EQ(read_file("/mnt/ramdisk/ro/f"), cipher);
}

// A write that fails part-way: a RAM disk with no room left, and a hole in
// the file where the second chunk is to be written. The file is named and
// left with its record; a run while the disk is still full stops at the same
// place, and the run after room was made finishes it exactly.
class SandboxFullDisk : public run_test {};

TEST_F(SandboxFullDisk, WriteFailurePartWayIsFinishedOnceThereIsRoom)
{
    if (!in_sandbox())
        GTEST_SKIP() << "needs tests/sandbox.sh";
    fresh_records(records_path);
    const std::string dir = "/mnt/ramdisk/small";
    const std::string file = dir + "/f";
    mkdir(dir.c_str(), 0755);
    ASSERT_EQ(std::system(("mount -t tmpfs -o size=2M small " + dir).c_str()), 0);
    // Used as a scope guard: the deleter unmounts on every way out, including a failed ASSERT. It
    // points to dir, which is declared earlier and so outlives it.
    const std::unique_ptr<const std::string, void (*)(const std::string *)> unmount(
        &dir, [](const std::string *d) { std::system(("umount " + *d).c_str()); });

    const std::string plain = random_bytes(3 * chunk - 1, 11);
    std::string cipher = encrypt(plain);
    write_file(file, cipher, 0640);
    // 64 KiB into the second chunk, so the first chunk and the start of the second can be written
    // before the hole is reached.
    const off_t hole_at = chunk + 64 * 1024;
    const off_t hole_length = 64 * 1024;
    int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    // Punching the hole gives its pages back to the tmpfs while the file keeps its length; writing
    // there later needs new pages.
    ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, hole_at, hole_length), 0);
    close(fd);
    // The hole reads as zeros: that is the ciphertext there now.
    cipher.replace(hole_at, hole_length, hole_length, '\0');
    ASSERT_TRUE(read_file(file) == cipher);
    const std::string filler = dir + "/filler";
    fd = open(filler.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    const std::string page(4096, 'x');
    // Ends when write returns -1 for lack of space. The filler then also holds the pages the hole
    // gave up.
    while (write(fd, page.data(), page.size()) > 0) {
    }
    close(fd);

    const std::string nospace = "fwrite fail (28:" + std::string(std::strerror(28)) + ")\n";
    const std::string left = "Left part decrypted, a later run finishes it: " + file + "\n";
    auto got = decrypt(file);
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.out, nospace + left);
    EXPECT_EQ(got.err, "");
    // The disk is still full, so this run resumes from the record, stops at the hole again and
    // must leave the file resumable once more.
    got = decrypt(file);
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.out, "Resuming an interrupted decryption: " + file + "\n" + nospace + left);

    unlink(filler.c_str());
    got = decrypt(file);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.out, "Resuming an interrupted decryption: " + file + "\n");
    // What the hole held decrypts to garbage: all but that block and the
    // one after it (CBC) is the plaintext.
    const std::string after = read_file(file);
    // Must hold before the comparisons: substr throws when it starts past the end.
    ASSERT_EQ(after.size(), plain.size());
    EXPECT_TRUE(after.substr(0, hole_at) == plain.substr(0, hole_at));
    // CBC combines each decrypted block with the ciphertext block before it, so the 16 bytes after
    // the hole are spoiled by its last block of zeros; from the next block on both inputs are
    // intact.
    const std::size_t clean_from = hole_at + hole_length + 16;
    EXPECT_TRUE(after.substr(clean_from) == plain.substr(clean_from));
    EXPECT_EQ(file_mode(file), 0640);
}

} // namespace
