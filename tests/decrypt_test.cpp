/*
 * Decrypts files in place and judges each run by its return value, the captured text and what is
 * left on disk. The DecryptTest cases work on ordinary files in a temporary directory, while the
 * SandboxFlashImage cases use the fixed flash image path, where an 8-byte trailer may follow the
 * ciphertext. Inputs are made with encrypt, then passed through the local decrypt helper, and
 * content and mode are read back afterwards. Failing runs must leave the ciphertext as it was.
 * Allocation failures are armed just before the call and switched off just after it.
 */
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "package/package.hpp"
#include "test_support.hpp"

namespace {

class DecryptTest : public temp_dir_test {};

captured decrypt(const std::string &path)
{
    // The callable returns decrypt_file_in_place's own code, which the tests read back as
    // got.result beside the captured text.
    return capture([&] { return decrypt_file_in_place(path.c_str()); });
}

// Only ten bytes are given, so the language fills the other 22 with zeros. A wrong key shows up
// only through invalid padding after decryption, which can by chance look valid, so a changed key
// or plaintext may need another choice.
const unsigned char other_key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

TEST_F(DecryptTest, KnownPlaintextsKeepTheirModes)
{
    // The modes include setuid (04755), setgid (02711) and sticky (01777). Linux can clear setuid
    // and setgid when a file is written, so comparing the mode after the rewrite catches a mode
    // that was not put back.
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

TEST_F(DecryptTest, CipherFailuresLeaveTheFileUntouched)
{
    // Ciphertext comes in 16-byte blocks. The 16 characters of "ragged" encrypt to 32 bytes with
    // padding, and the extra "x" makes 33, which leaves a partial block. An empty file has no
    // final block to take padding from.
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

TEST_F(DecryptTest, OutputBufferAllocationFailure)
{
    const std::string cipher = encrypt("plaintext");
    write_file(path("f"), cipher);
    fail_nth_allocation(2); // after the loaded contents
    const auto got = decrypt(path("f"));
    // Switched off before the checks, because they build strings and read the file, which
    // allocates too.
    fail_nth_allocation(0);
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.out, "Insufficient memory\n");
    EXPECT_EQ(read_file(path("f")), cipher);
}

TEST_F(DecryptTest, RefusesWhatIsNotARegularFile)
{
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    const auto got = decrypt(path("fifo")); // must not hang
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.out, "Not a regular file: " + path("fifo") + "\n");
}

// The flash image rule lives at the camera's fixed paths: these run only in
// the sandbox (tests/sandbox.sh), with a private /mnt and /usr/bin.
class SandboxFlashImage : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp, so outside the sandbox the two unlinks below never touch
        // the real paths, and the test body does not run.
        if (!in_sandbox())
            GTEST_SKIP() << "needs tests/sandbox.sh";
        // Each test starts without verifier and image. The results are ignored because either file
        // may already be absent.
        unlink(package_verifier_path);
        unlink(flash_image_path);
    }
    void verifier(bool present)
    {
        if (present)
            write_file(package_verifier_path, "", 0644); // not executable: still present
        else
            unlink(package_verifier_path);
    }
    // The struct starts zeroed, so a failed stat gives inode 0.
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
    // Without the verifier the last 8 bytes are dropped: 32 + 8 = 40 becomes 32, which decrypts to
    // 20 bytes. With it all 40 are kept, and 40 is no multiple of 16. A lone trailer leaves 0
    // bytes to decrypt. The "other key" row encrypts twice, so it relies on encrypt giving equal
    // output for equal input.
    const struct {
        const char *name;
        bool verifier;
        std::string image;
        int result;
        std::string after; // file content afterwards
        const char *reason;
    } cases[] = {
        {"trailer, no verifier", false, cipher + trailer, 0, plain, nullptr},
        {"no trailer, verifier", true, cipher, 0, plain, nullptr},
        {"trailer, verifier", true, cipher + trailer, -1, cipher + trailer,
         "wrong final block length"},
        {"8 bytes, no verifier", false, trailer, -1, trailer, "wrong final block length"},
        {"3 bytes, no verifier", false, "abc", -1, "abc", nullptr},
        {"other key", false, encrypt(plain, other_key) + trailer, -1,
         encrypt(plain, other_key) + trailer, "bad decrypt"},
        {"only padding", false, encrypt("") + trailer, 0, "", nullptr},
    };
    for (const auto &c : cases) {
        verifier(c.verifier);
        write_file(flash_image_path, c.image, 0640);
        const auto got = decrypt(flash_image_path);
        EXPECT_EQ(got.result, c.result) << c.name;
        EXPECT_EQ(got.out, "") << c.name;
        // A null reason leaves the error text unchecked, also in the failing 3-byte row.
        if (c.reason) {
            EXPECT_NE(got.err.find(c.reason), std::string::npos) << c.name << ": " << got.err;
        }
        EXPECT_EQ(read_file(flash_image_path), c.after) << c.name;
        EXPECT_EQ(file_mode(flash_image_path), 0640) << c.name;
    }
}

// The image has 16 + 8 bytes and no verifier is present, so the trailer must be back in the file
// after the failure.
TEST_F(SandboxFlashImage, RestoredAfterOutputAllocationFailure)
{
    const std::string image = encrypt("image") + "TRAILER!";
    write_file(flash_image_path, image, 0600);
    fail_nth_allocation(2);
    const auto got = decrypt(flash_image_path);
    fail_nth_allocation(0);
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.out, "Insufficient memory\n");
    EXPECT_EQ(read_file(flash_image_path), image);
    EXPECT_EQ(file_mode(flash_image_path), 0600);
}

TEST_F(SandboxFlashImage, MissingImage)
{
    // SetUp has removed the image, and error 2 is ENOENT. The failed run must not create the file
    // either.
    const auto got = decrypt(flash_image_path);
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.out, std::string("Open file fail ") + flash_image_path + " (2:" +
                           std::strerror(2) + ")\n");
    EXPECT_NE(access(flash_image_path, F_OK), 0);
}

TEST_F(SandboxFlashImage, OtherSpellingIsAPlainFile)
{
    const std::string cipher = encrypt("whole");
    write_file(flash_image_path, cipher, 0644);
    const ino_t before = inode(flash_image_path);
    // The doubled slash reaches the same file but is a different string. Were the trailer rule
    // applied, the 16-byte ciphertext would shrink to 8 and fail.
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
    // Two steps are needed: the directory is bound onto itself to become a mount of its own, then
    // only that mount is made read-only.
    ASSERT_EQ(std::system("mount --bind /mnt/ramdisk/ro /mnt/ramdisk/ro && "
                          "mount -o remount,bind,ro /mnt/ramdisk/ro"),
              0);
    const auto got = decrypt("/mnt/ramdisk/ro/f");
    // Unmounted before the checks, which then read the file in the underlying directory. Error 30
    // is EROFS.
    std::system("umount /mnt/ramdisk/ro");
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.out, "Open file fail /mnt/ramdisk/ro/f (30:" + std::string(std::strerror(30)) +
                           ")\n");
    EXPECT_EQ(read_file("/mnt/ramdisk/ro/f"), cipher);
}

} // namespace
