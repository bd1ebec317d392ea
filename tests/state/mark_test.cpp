#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "state/mark.hpp"
#include "state/records.hpp"
#include "test_support.hpp"

namespace {

class MarkTest : public temp_dir_test {
  protected:
    void SetUp() override
    {
        temp_dir_test::SetUp();
        write_file(path("f"), "0123456789");
        fd_ = open(path("f").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override
    {
        if (fd_ >= 0)
            close(fd_);
        temp_dir_test::TearDown();
    }
    struct stat now() const
    {
        struct stat status {};
        EXPECT_EQ(fstat(fd_, &status), 0);
        return status;
    }
    bool marked() const { return has_decrypted_mark(run_.recs, fd_, now()); }
    int mark(const std::string &plain)
    {
        const std::size_t last = plain.size() < 16 ? plain.size() : 16;
        return make_decrypted_mark(
                   run_.recs, now(), static_cast<long long>(plain.size()),
                   reinterpret_cast<const unsigned char *>(plain.data() + plain.size() - last),
                   static_cast<int>(last))
                   ? 0
                   : -1;
    }
    int fd_ = -1;
};

// Keyed by the inode, confirmed by the length and the last bytes: no time
// and no extended attribute is needed, so it holds on a RAM disk of any kind.
TEST_F(MarkTest, HoldsUntilTheFileIsWrittenAgain)
{
    EXPECT_FALSE(marked());
    ASSERT_EQ(mark("0123456789"), 0);
    EXPECT_TRUE(marked());
    // Mode changes and times set back leave it standing.
    ASSERT_EQ(fchmod(fd_, 04750), 0);
    const struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(futimens(fd_, old_times), 0);
    EXPECT_TRUE(marked());

    // Written since, even to the same length: no longer marked.
    ASSERT_EQ(pwrite(fd_, "x", 1, 9), 1);
    EXPECT_FALSE(marked());
    ASSERT_EQ(pwrite(fd_, "9", 1, 9), 1);
    EXPECT_TRUE(marked());
    ASSERT_EQ(ftruncate(fd_, 32), 0);
    EXPECT_FALSE(marked());
}

TEST_F(MarkTest, MadeBeforeTheFileIsCutToItsPlaintext)
{
    // Ciphertext still in place: the mark waits for the cut.
    write_file(path("f"), std::string(32, 'c') + "0123456789abcdefXYZ");
    ASSERT_EQ(mark(std::string(32, 'c') + "012"), 0);
    EXPECT_FALSE(marked());
    ASSERT_EQ(ftruncate(fd_, 35), 0);
    EXPECT_TRUE(marked());
    const std::string last = std::string(13, 'c') + "012";
    remove_decrypted_mark(run_.recs, now(), 35,
                          reinterpret_cast<const unsigned char *>(last.data()), 16);
    EXPECT_FALSE(marked());
}

TEST_F(MarkTest, AnotherInodeOfTheSameContentIsNotMarked)
{
    ASSERT_EQ(mark("0123456789"), 0);
    write_file(path("g"), "0123456789");
    const int g = open(path("g").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(g, 0);
    struct stat status {};
    ASSERT_EQ(fstat(g, &status), 0);
    EXPECT_FALSE(has_decrypted_mark(run_.recs, g, status));
    close(g);
}

TEST_F(MarkTest, AFileOfNoBytesGoesByItsTime)
{
    ASSERT_EQ(ftruncate(fd_, 0), 0);
    EXPECT_FALSE(marked());
    mark_empty_file(run_.recs, fd_);
    EXPECT_TRUE(marked());
    const struct timespec other[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(futimens(fd_, other), 0);
    EXPECT_FALSE(marked());
}

TEST_F(MarkTest, NoRecordsNoMark)
{
    close_records(run_.recs);
    EXPECT_EQ(mark("0123456789"), -1);
    EXPECT_FALSE(marked());
}

// The newer of the two slots whose checksum holds is the record.
TEST_F(MarkTest, TornRecordFallsBackToTheOtherSlot)
{
    const int fd = open(path("rec").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    record_slots file(fd, 0, 0);
    decrypt_record r = {};
    r.phase = record_phase::chunk;
    r.chunk_at = 111;
    ASSERT_TRUE(file.write(r)); // sequence 1, slot 1
    r.chunk_at = 222;
    ASSERT_TRUE(file.write(r)); // sequence 2, slot 0
    decrypt_record got = {};
    // 1: a whole slot read, 0: none, -1: the read failed.
    const auto latest = [&file, &got] {
        const expected<bool> found = file.read_latest(got);
        return found ? (*found ? 1 : 0) : -1;
    };
    ASSERT_EQ(latest(), 1);
    EXPECT_EQ(got.chunk_at, 222);
    // One byte of the newer slot changed, as a write cut short leaves it.
    ASSERT_EQ(pwrite(fd, "\x7f", 1, 60), 1);
    ASSERT_EQ(latest(), 1);
    EXPECT_EQ(got.chunk_at, 111);
    ASSERT_EQ(pwrite(fd, "\x7f", 1, 4096 + 60), 1);
    EXPECT_EQ(latest(), 0);
    close(fd);
}

// Every mark is an entry of one file made when the records are opened: the
// records cost two files however many files are marked, and a run needs no
// new inode once it has begun.
TEST_F(MarkTest, MarksTakeNoInode)
{
    for (int i = 0; i < 1100; ++i) {
        const std::string name = path("m" + std::to_string(i));
        write_file(name, "plain " + std::to_string(i));
        struct stat status {};
        ASSERT_EQ(stat(name.c_str(), &status), 0);
        const std::string last = "plain " + std::to_string(i);
        ASSERT_TRUE(make_decrypted_mark(run_.recs, status, static_cast<long long>(last.size()),
                                        reinterpret_cast<const unsigned char *>(last.data()),
                                        static_cast<int>(last.size())));
    }
    const std::string list = "ls -A '" + records_dir() + "' | tr '\\n' ' '";
    FILE *ls = popen(list.c_str(), "r");
    ASSERT_NE(ls, nullptr);
    char names[256] = {};
    ASSERT_NE(std::fgets(names, sizeof names, ls), nullptr);
    pclose(ls);
    EXPECT_STREQ(names, "marks progress ");
    // Read back by the next run, and by a look.
    close_records(run_.recs);
    ASSERT_EQ(open_records_at(run_.recs, records_dir()), 0);
    struct stat status {};
    const std::string name = path("m1099");
    ASSERT_EQ(stat(name.c_str(), &status), 0);
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(has_decrypted_mark(run_.recs, fd, status));
    close_records(run_.recs);
    ASSERT_TRUE(open_records_to_look(run_.recs, records_dir().c_str()));
    EXPECT_TRUE(has_decrypted_mark(run_.recs, fd, status));
    close(fd);
    close_records(run_.recs);
}

// What the verification of a signed package reads before a run changes
// anything: the record of a file a killed run was inside, found by looking
// only, in place for the next run.
TEST_F(MarkTest, RecordsFoundByLookingOnly)
{
    const std::string records = records_dir();
    write_file(path("g"), "another file");
    struct stat g {};
    ASSERT_EQ(stat(path("g").c_str(), &g), 0);
    const struct stat f = now();
    const int g_fd = open(path("g").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(g_fd, 0);

    // A record that cannot describe f: whoever looks finds it, and it does
    // not match.
    decrypt_record r = {};
    r.dev = static_cast<std::uint64_t>(f.st_dev);
    r.ino = static_cast<std::uint64_t>(f.st_ino);
    r.phase = record_phase::chunk;
    r.chunk_length = 16;
    r.page_count = 1;
    record_slots *slots = claim_record(run_.recs);
    ASSERT_NE(slots, nullptr);
    ASSERT_TRUE(slots->write(r));
    close_records(run_.recs);

    struct stat before {};
    ASSERT_EQ(stat((records + "/progress").c_str(), &before), 0);
    ASSERT_TRUE(open_records_to_look(run_.recs, records.c_str()));
    file_view found;
    EXPECT_EQ(state_of_file(run_.recs, fd_, f, found), file_state::mismatch);
    EXPECT_EQ(found.r.chunk_length, 16);
    file_view none;
    EXPECT_EQ(state_of_file(run_.recs, g_fd, g, none), file_state::sealed);
    close_records(run_.recs);
    struct stat after {};
    EXPECT_EQ(stat((records + "/progress").c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size) << "changed by a look";

    // The next run finds it in place.
    ASSERT_EQ(open_records_at(run_.recs, records), 0);
    file_view again;
    EXPECT_EQ(state_of_file(run_.recs, fd_, f, again), file_state::mismatch);
    close_records(run_.recs);

    // An idle record is of no file.
    fresh_records();
    r.phase = record_phase::idle;
    slots = claim_record(run_.recs);
    ASSERT_NE(slots, nullptr);
    ASSERT_TRUE(slots->write(r));
    close_records(run_.recs);
    ASSERT_TRUE(open_records_to_look(run_.recs, records.c_str()));
    file_view idle;
    EXPECT_EQ(state_of_file(run_.recs, fd_, f, idle), file_state::sealed);
    close_records(run_.recs);

    // No records directory: nothing to look at, nothing made.
    const std::string no_records = path("no-records");
    EXPECT_FALSE(open_records_to_look(run_.recs, no_records.c_str()));
    EXPECT_NE(access(no_records.c_str(), F_OK), 0);
    file_view nothing;
    EXPECT_EQ(state_of_file(run_.recs, fd_, f, nothing), file_state::sealed);
    close(g_fd);
}

} // namespace
