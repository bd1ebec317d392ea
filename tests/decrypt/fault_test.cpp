// Faults injected into the decryption of one file and into the walk: every
// file must end byte-identical to before or fully decrypted, with the failure
// reported, and the run must go on.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "decrypt/file_io.hpp"
#include "decrypt/package.hpp"
#include "decrypt/walk.hpp"
#include "format/camera.hpp"
#include "seams/io_seam.hpp"
#include "state/records.hpp"
#include "test_support.hpp"

namespace {

constexpr int chunk = decrypt_chunk_size;

// Three whole chunks of ciphertext: the padding fills the last block.
const std::string &three_chunks()
{
    static const std::string plain = random_bytes(3 * chunk - 1, 5);
    return plain;
}

const char *call_name(io_call call)
{
    switch (call) {
    case io_call::read:
        return "read";
    case io_call::write:
        return "write";
    case io_call::truncate:
        return "truncate";
    case io_call::chmod:
        return "chmod";
    }
    return "?";
}

class FaultTest : public temp_dir_test {
  protected:
    void TearDown() override
    {
        clear_io_faults();
        fail_nth_crypto_allocation(0);
        fail_nth_allocation(0);
        temp_dir_test::TearDown();
    }

    // After a decryption that met a fault: the whole plaintext after a
    // success; after a failure either the ciphertext untouched or a file
    // named as left part decrypted, which the next decryption finishes
    // exactly from its record. The mode kept unless restoring it was the
    // fault. The records are fresh again afterwards.
    // A write stopped inside a page (torn) leaves a page that no record can
    // tell: the next decryption leaves the file alone instead.
    void expect_whole_or_finished(const std::string &what, const captured &got,
                                  const std::string &cipher, const std::string &plain, mode_t mode,
                                  bool torn = false)
    {
        const std::string after = read_file(path("f"));
        const std::string left =
            "Left part decrypted, a later run finishes it: " + path("f") + "\n";
        const bool named = got.out.find(left) != std::string::npos;
        if (got.result == 0) {
            EXPECT_TRUE(after == plain) << what << ": succeeded but not fully decrypted";
        } else if (after == cipher) {
            EXPECT_FALSE(named) << what << ": untouched but named as left part decrypted";
        } else {
            EXPECT_TRUE(named) << what << ": changed but not named: " << got.out;
            clear_io_faults();
            const auto again = decrypt(path("f"));
            const std::string resuming = "Resuming an interrupted decryption: " + path("f") + "\n";
            if (torn) {
                EXPECT_EQ(again.result, -1) << what;
                EXPECT_EQ(again.out, resuming +
                                         "Torn page in an interrupted decryption, left alone: " +
                                         path("f") + "\n")
                    << what;
                EXPECT_TRUE(read_file(path("f")) == after) << what << ": changed at the floor";
            } else {
                EXPECT_EQ(again.result, 0) << what;
                EXPECT_EQ(again.out, resuming) << what;
                EXPECT_TRUE(read_file(path("f")) == plain)
                    << what << ": not finished by the next run";
            }
        }
        EXPECT_EQ(file_mode(path("f")), mode) << what;
        fresh_records();
    }
};

// One fault in the I/O of a three-chunk decryption (reads: the last block,
// then each chunk; writes: each chunk; then the truncation and the mode).
TEST_F(FaultTest, IoFaults)
{
    const std::string &plain = three_chunks();
    const std::string cipher = encrypt(plain);
    ASSERT_EQ(cipher.size(), 3u * chunk);
    const std::string eio = "fread fail " + errno_text(EIO);
    const std::string wio = "fwrite fail " + errno_text(EIO);
    const std::string nospace = "fwrite fail " + errno_text(ENOSPC);
    const std::string left = "Left part decrypted, a later run finishes it: " + path("f") + "\n";
    const struct {
        const char *name;
        io_call call;
        int n;
        int err;
        long partial;
        std::string out;
        int result;
    } cases[] = {
        {"last block read fails", io_call::read, 1, EIO, 0, eio, -1},
        {"last block read finds the end", io_call::read, 1, 0, 0, "data not complete\n", -1},
        {"first chunk read fails", io_call::read, 2, EIO, 0, eio, -1},
        {"second chunk read fails, first chunk written", io_call::read, 3, EIO, 0, eio + left, -1},
        {"third chunk read finds the end", io_call::read, 4, 0, 0, "data not complete\n" + left,
         -1},
        {"first write refused", io_call::write, 1, ENOSPC, 0, nospace, -1},
        {"first write stops part-way", io_call::write, 1, ENOSPC, 24 * 4096, nospace + left, -1},
        {"second write stops part-way", io_call::write, 2, ENOSPC, 3 * 4096, nospace + left, -1},
        {"second write stops inside a page", io_call::write, 2, ENOSPC, 12345, nospace + left, -1},
        {"second write fails", io_call::write, 2, EIO, 0, wio + left, -1},
        {"last write stops after one byte", io_call::write, 3, EIO, 1, wio + left, -1},
        {"truncation fails", io_call::truncate, 1, EIO, 0, wio + left, -1},
        {"mode cannot be restored", io_call::chmod, 1, EPERM, 0, "", 0},
    };
    for (const auto &c : cases) {
        write_file(path("f"), cipher, 04750);
        fail_nth_io(c.call, c.n, c.err, c.partial);
        const auto got = decrypt(path("f"));
        EXPECT_TRUE(io_fault_fired(c.call)) << c.name;
        clear_io_faults();
        EXPECT_EQ(got.result, c.result) << c.name;
        EXPECT_EQ(got.out, c.out) << c.name;
        EXPECT_EQ(got.err, "") << c.name;
        // The fallback mode when the old one cannot be set again.
        expect_whole_or_finished(c.name, got, cipher, plain,
                                 c.call == io_call::chmod ? 0755 : 04750, c.partial % 4096 != 0);
    }
}

// Every read, write, truncation and mode change of a decryption, failed in
// turn, in files of one block, one chunk and three chunks.
TEST_F(FaultTest, EveryIoCallFailedInTurn)
{
    const std::string plains[] = {"one block", random_bytes(chunk - 1, 1), three_chunks()};
    const struct {
        io_call call;
        int err;
        long partial;
    } kinds[] = {
        {io_call::read, EIO, 0},        {io_call::read, 0, 0},       {io_call::write, EIO, 0},
        {io_call::write, ENOSPC, 8192}, {io_call::truncate, EIO, 0}, {io_call::chmod, EPERM, 0},
    };
    int tried = 0;
    for (const std::string &plain : plains) {
        const std::string cipher = encrypt(plain);
        for (const auto &k : kinds) {
            for (int n = 1;; n++) {
                write_file(path("f"), cipher, 0640);
                fail_nth_io(k.call, n, k.err, k.partial);
                const auto got = decrypt(path("f"));
                const bool fired = io_fault_fired(k.call);
                clear_io_faults();
                if (!fired) {
                    EXPECT_EQ(got.result, 0);
                    break;
                }
                tried++;
                const std::string what = std::string(call_name(k.call)) + " " + std::to_string(n) +
                                         " of " + std::to_string(cipher.size()) + " bytes";
                EXPECT_EQ(got.out.empty(), got.result == 0) << what << ": " << got.out;
                expect_whole_or_finished(what, got, cipher, plain,
                                         k.call == io_call::chmod ? 0755 : 0640);
            }
        }
    }
    std::printf("%d I/O faults tried\n", tried);
}

// The one allocation of the program's own, then every allocation of the
// crypto library, failed in turn.
TEST_F(FaultTest, EveryAllocationFailedInTurn)
{
    const std::string &plain = three_chunks();
    const std::string cipher = encrypt(plain);

    write_file(path("f"), cipher, 0600);
    fail_nth_allocation(1);
    auto got = decrypt(path("f"));
    fail_nth_allocation(0);
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.out, "Insufficient memory\n");
    expect_whole_or_finished("chunk buffer", got, cipher, plain, 0600);

    if (!fail_nth_crypto_allocation(0))
        GTEST_SKIP() << "the crypto library's allocator cannot be replaced here";
    int tried = 0;
    for (int n = 1;; n++) {
        write_file(path("f"), cipher, 0600);
        fail_nth_crypto_allocation(n);
        got = decrypt(path("f"));
        const bool fired = crypto_allocation_fault_fired();
        fail_nth_crypto_allocation(0);
        if (!fired) {
            EXPECT_EQ(got.result, 0);
            break;
        }
        tried++;
        const std::string what = "crypto allocation " + std::to_string(n);
        // The contexts' allocations are reported as such, the rest by the
        // library's own error dump.
        EXPECT_EQ((got.out + got.err).empty(), got.result == 0) << what;
        if (!got.out.empty()) {
            EXPECT_EQ(got.out, "Insufficient memory\n") << what;
        }
        expect_whole_or_finished(what, got, cipher, plain, 0600);
    }
    EXPECT_GT(tried, 0);
    std::printf("%d crypto allocation faults tried\n", tried);
}

// A write that fails part-way, then the crypto library's allocations failing
// in turn while the next decryption resumes the file: memory runs out with
// the RAM disk. Each failed resume leaves the file for the one after it.
TEST_F(FaultTest, AllocationFailuresWhileResuming)
{
    if (!fail_nth_crypto_allocation(0))
        GTEST_SKIP() << "the crypto library's allocator cannot be replaced here";
    const std::string &plain = three_chunks();
    const std::string cipher = encrypt(plain);
    const std::string left = "Left part decrypted, a later run finishes it: " + path("f") + "\n";
    for (int n = 1;; n++) {
        write_file(path("f"), cipher, 0600);
        fail_nth_io(io_call::write, 2, ENOSPC, 3 * 4096);
        auto got = decrypt(path("f"));
        clear_io_faults();
        ASSERT_EQ(got.result, -1);
        fail_nth_crypto_allocation(n);
        got = decrypt(path("f"));
        const bool fired = crypto_allocation_fault_fired();
        fail_nth_crypto_allocation(0);
        const std::string what = "crypto allocation " + std::to_string(n);
        // Some allocations the library does without.
        if (got.result != 0) {
            EXPECT_NE(got.out.find(left), std::string::npos) << what << ": " << got.out;
        }
        expect_whole_or_finished(what, got, cipher, plain, 0600);
        if (!fired)
            break;
    }
}

// A disk that refuses every write from the second chunk on: reported, and
// the file, its first chunk decrypted, is left with its record for the next
// run, which finishes it once the disk takes writes again.
TEST_F(FaultTest, WritesRefusedFromTheSecondChunkOnLeaveItToTheNextRun)
{
    const std::string &plain = three_chunks();
    const std::string cipher = encrypt(plain);
    write_file(path("f"), cipher, 0600);
    fail_from_nth_io(io_call::write, 2, EIO);
    const auto got = decrypt(path("f"));
    const std::string left = "Left part decrypted, a later run finishes it: " + path("f") + "\n";
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.out, "fwrite fail " + errno_text(EIO) + left);
    EXPECT_TRUE(read_file(path("f")) == plain.substr(0, chunk) + cipher.substr(chunk));
    const auto again = decrypt(path("f"));
    EXPECT_EQ(again.result, -1);
    EXPECT_EQ(again.out, "Resuming an interrupted decryption: " + path("f") + "\nfwrite fail " +
                             errno_text(EIO) + left);
    expect_whole_or_finished("refused", again, cipher, plain, 0600);
}

// Every buffer a file is read into or written from starts on a line, and a
// chunk on a page: a plain new[] starts 16 bytes into its page, where the
// kernel may copy at a third of the speed. Files of one block, a few pages,
// one chunk and three, then a file finished from its record.
TEST_F(FaultTest, EveryBufferHandedToAReadOrWriteIsAligned)
{
    const std::string plains[] = {"one block", random_bytes(5 * 4096 + 7, 2),
                                  random_bytes(chunk - 1, 3), three_chunks()};
    const auto expect_aligned = [](const std::string &what) {
        for (const io_call call : {io_call::read, io_call::write}) {
            const io_buffer_count buffers = io_buffers(call);
            EXPECT_GT(buffers.handed, 0) << what << ": " << call_name(call);
            EXPECT_EQ(buffers.misaligned, 0) << what << ": " << call_name(call);
        }
    };
    for (const std::string &plain : plains) {
        write_file(path("f"), encrypt(plain), 0600);
        clear_io_faults();
        const auto got = decrypt(path("f"));
        ASSERT_EQ(got.result, 0);
        expect_aligned(std::to_string(plain.size()) + " bytes");
        fresh_records();
    }
    const std::string &plain = three_chunks();
    write_file(path("f"), encrypt(plain), 0600);
    fail_nth_io(io_call::write, 2, ENOSPC, 3 * 4096);
    ASSERT_EQ(decrypt(path("f")).result, -1);
    clear_io_faults();
    const auto resumed = decrypt(path("f"));
    ASSERT_EQ(resumed.result, 0) << resumed.out;
    expect_aligned("resumed");
    EXPECT_TRUE(read_file(path("f")) == plain);
}

// An entry removed after the directory was listed and before its status was
// read: reported, skipped, and the walk goes on.
std::vector<std::string> removed_names;
std::vector<std::string> visits;
std::string walked_dir;

int decrypt_and_remove_siblings(const decryption &run, int fd, const struct stat &status,
                                const char *path)
{
    visits.emplace_back(path);
    const int r = decrypt_open_file(run, fd, status, path);
    if (visits.size() == 1) {
        for (const auto &name : removed_names) {
            const std::string p = walked_dir + "/" + name;
            if (p != path)
                unlink(p.c_str());
        }
    }
    return r;
}

TEST_F(FaultTest, EntryRemovedBetweenListingAndStatus)
{
    removed_names = {"a", "b", "c", "d"};
    const std::string cipher = encrypt("staged");
    for (const auto &name : removed_names)
        write_file(path(name), cipher);
    walked_dir = dir_;
    visits.clear();
    const auto visit = [this](int fd, const struct stat &status, const char *p) {
        return decrypt_and_remove_siblings(run_.decrypting(), fd, status, p);
    };
    const auto got =
        capture([&] { return walk_staging(run_.walked, dir_.c_str(), visit, nullptr); });
    EXPECT_EQ(got.result, 0);
    ASSERT_EQ(visits.size(), 1u);
    EXPECT_EQ(read_file(visits[0]), "staged");
    // The three others were listed before the first visit removed them.
    std::string expected;
    for (const auto &name : removed_names)
        if (path(name) != visits[0])
            expected += "Unable to stat file: " + path(name) + "\n";
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t nl; (nl = got.out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(got.out.substr(at, nl + 1 - at));
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const auto &l : lines)
        sorted += l;
    EXPECT_EQ(sorted, expected);
    EXPECT_EQ(got.err, "");
}

// No descriptor left for the file once its directory is open: the file is
// reported and left alone, and the walk goes on.
TEST_F(FaultTest, NoDescriptorForAFile)
{
    const std::string cipher = encrypt("staged");
    write_file(path("f"), cipher, 0644);
    const auto got = capture([&] {
        return with_one_descriptor_free(
            [&] { return decrypt_tree(run_.decrypting(), run_.walked, dir_.c_str()); });
    });
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.out, "Open file fail " + path("f") + " " + errno_text(EMFILE));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(read_file(path("f")), cipher);
}

// The flash image at its fixed path, with and without the verifier: a fault
// part-way leaves it for the next run, which cuts the trailer or not as the
// first one would have.
class SandboxFaultFlashImage : public run_test {
  protected:
    void SetUp() override
    {
        if (!in_sandbox())
            GTEST_SKIP() << "needs tests/sandbox.sh";
        fresh_records(records_path);
    }
    void TearDown() override
    {
        clear_io_faults();
        unlink(flash_image_path);
        unlink(package_verifier_path);
    }
};

TEST_F(SandboxFaultFlashImage, FaultPartWayIsFinishedByTheNextRun)
{
    const std::string &plain = three_chunks();
    const std::string trailer = "TRAILER!";
    const std::string wio = "fwrite fail " + errno_text(EIO);
    const std::string nospace = "fwrite fail " + errno_text(ENOSPC);
    const struct {
        const char *name;
        bool verifier;
        io_call call;
        int n;
        int err;
        long partial;
        std::string out;
    } cases[] = {
        {"second write stops part-way", false, io_call::write, 2, ENOSPC, 4096, nospace},
        {"last write fails", false, io_call::write, 3, EIO, 0, wio},
        {"second chunk read fails", false, io_call::read, 3, EIO, 0,
         "fread fail " + errno_text(EIO)},
        {"trailer not cut off", false, io_call::truncate, 1, EIO, 0, wio},
        {"verifier, second write stops part-way", true, io_call::write, 2, ENOSPC, 12 * 4096,
         nospace},
        {"verifier, padding not cut off", true, io_call::truncate, 1, EIO, 0, wio},
    };
    for (const auto &c : cases) {
        if (c.verifier)
            write_file(package_verifier_path, "", 0644);
        else
            unlink(package_verifier_path);
        const std::string image = encrypt(plain) + (c.verifier ? "" : trailer);
        write_file(flash_image_path, image, 0640);
        fail_nth_io(c.call, c.n, c.err, c.partial);
        const auto got = decrypt(flash_image_path);
        EXPECT_TRUE(io_fault_fired(c.call)) << c.name;
        clear_io_faults();
        EXPECT_EQ(got.result, -1) << c.name;
        EXPECT_EQ(got.out, c.out + "Left part decrypted, a later run finishes it: " +
                               flash_image_path + "\n")
            << c.name;
        EXPECT_EQ(file_mode(flash_image_path), 0640) << c.name;
        // The record decides, the verifier no longer.
        unlink(package_verifier_path);
        const auto again = decrypt(flash_image_path);
        EXPECT_EQ(again.result, 0) << c.name;
        EXPECT_TRUE(read_file(flash_image_path) == plain) << c.name;
        EXPECT_EQ(file_mode(flash_image_path), 0640) << c.name;
    }
}

// A RAM disk with no byte left. Decrypting in place never grows a file, so it
// needs no room.
class SandboxFaultFullRamDisk : public run_test {};

TEST_F(SandboxFaultFullRamDisk, InPlaceNeedsNoRoom)
{
    if (!in_sandbox())
        GTEST_SKIP() << "needs tests/sandbox.sh";
    ASSERT_EQ(open_records_at(run_.recs, records_path), 0);
    const std::string dir = "/mnt/ramdisk/full";
    mkdir(dir.c_str(), 0755);
    ASSERT_EQ(std::system(("mount -t tmpfs -o size=1M full " + dir).c_str()), 0);
    const std::unique_ptr<const std::string, void (*)(const std::string *)> unmount(
        &dir, [](const std::string *d) { std::system(("umount " + *d).c_str()); });

    const std::string plain = random_bytes(3 * chunk - 1, 9);
    const std::string cipher = encrypt(plain);
    write_file(dir + "/f", cipher, 0600);
    int fd = open((dir + "/filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    const std::string page(4096, 'x');
    while (write(fd, page.data(), page.size()) > 0) {
    }
    close(fd);
    fd = open((dir + "/probe").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_EQ(write(fd, "x", 1), -1) << "the RAM disk still has room";
    close(fd);

    const auto got = decrypt(dir + "/f");
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.out + got.err, "");
    EXPECT_TRUE(read_file(dir + "/f") == plain);
}

} // namespace
