/*
 * Runs walk_tree and decrypt_tree on real directory trees and checks which files are reached, what
 * is printed and what is returned. The walk helper empties a shared list, passes record as the
 * callback and captures the output; record checks each descriptor it is given and appends the
 * path. Tests then compare the list, made relative and sorted because directory order is not
 * fixed, with the files they expect. A sandbox fixture does the same on the fixed staging
 * directory and is skipped elsewhere.
 */
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "package/package.hpp"
#include "package/walk.hpp"
#include "test_support.hpp"

namespace {

// Paths in the order the walk handed them on. A test that calls walk_tree without the walk helper
// has to clear the list itself.
std::vector<std::string> visited;

// Checks what the walk hands on: a descriptor open for reading and writing
// on the regular file that the path names.
int record(int fd, const struct stat &status, const char *path)
{
    // With lstat a path that names a link shows the link's own inode, so a followed link would
    // fail the comparison below.
    struct stat named {};
    EXPECT_EQ(lstat(path, &named), 0) << path;
    EXPECT_TRUE(S_ISREG(status.st_mode)) << path;
    EXPECT_EQ(status.st_ino, named.st_ino) << path;
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR) << path;
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << path;
    visited.emplace_back(path);
    return 0;
}

captured walk(const std::string &dir, int max_depth = walk_depth_limit)
{
    visited.clear();
    return capture([&] { return walk_tree(dir.c_str(), record, max_depth); });
}

class WalkTest : public temp_dir_test {
  protected:
    // Makes one level only, so parents have to be made first.
    void make_dir(const std::string &rel) { ASSERT_EQ(mkdir(path(rel).c_str(), 0755), 0) << rel; }
    void make_file(const std::string &rel) { write_file(path(rel), "x"); }
    void make_link(const std::string &target, const std::string &rel)
    {
        ASSERT_EQ(symlink(target.c_str(), path(rel).c_str()), 0) << rel;
    }
    std::vector<std::string> sorted_visits() const
    {
        std::vector<std::string> v;
        // Cuts off dir_ and the slash after it: with dir_ "/tmp/t", "/tmp/t/a/1" becomes "a/1".
        for (const auto &p : visited)
            v.push_back(p.substr(dir_.size() + 1));
        std::sort(v.begin(), v.end());
        return v;
    }
};

TEST_F(WalkTest, EmptyAndMissingDirectories)
{
    auto got = walk(dir_);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.out + got.err, "");
    EXPECT_TRUE(visited.empty());

    got = walk(path("missing"));
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "Can't open " + path("missing") + "\n");

    // A regular file as the starting point gives the same message and result as a missing one.
    make_file("plain");
    got = walk(path("plain"));
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.err, "Can't open " + path("plain") + "\n");
}

TEST_F(WalkTest, DepthFirstPreOrder)
{
    make_dir("a");
    make_dir("b");
    make_dir("b/deep");
    for (const char *f : {"top1", "top2", ".hidden", "a/1", "a/2", "a/3", "b/1", "b/deep/1",
                          "b/deep/2", "install", "release-list"})
        make_file(f);
    const auto got = walk(dir_);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.out + got.err, "");
    // Outside the staging directory nothing is excluded.
    EXPECT_EQ(sorted_visits(),
              (std::vector<std::string>{".hidden", "a/1", "a/2", "a/3", "b/1", "b/deep/1",
                                        "b/deep/2", "install", "release-list", "top1", "top2"}));
    // Each directory is finished before its parent's next entry.
    for (const std::string sub : {"/a/", "/b/", "/b/deep/"}) {
        std::vector<int> at;
        for (int i = 0; i < static_cast<int>(visited.size()); i++)
            if (visited[i].find(dir_ + sub) == 0)
                at.push_back(i);
        ASSERT_FALSE(at.empty());
        // The visits below sub are unbroken when their span equals their number: positions 4, 5, 6
        // give 6 - 4 + 1 = 3 for three files, while 4, 5, 7 give 4. "/b/" takes in the files of
        // "b/deep" too.
        EXPECT_EQ(at.back() - at.front() + 1, static_cast<int>(at.size())) << sub;
    }
}

TEST_F(WalkTest, LinksAreNeverFollowed)
{
    make_dir("real");
    make_file("real/file");
    make_link(path("real/file"), "to_file");
    make_link(path("real"), "to_dir");
    make_link("/etc/passwd", "outside_file");
    make_link("/etc", "outside_dir");
    make_link(path("nowhere"), "dangling");
    // Followed, this link would lead from inside the tree back to its top.
    make_link(dir_, "real/loop");
    make_link("self", "self");
    const auto got = walk(dir_);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.out + got.err, "");
    EXPECT_EQ(sorted_visits(), std::vector<std::string>{"real/file"});
}

TEST_F(WalkTest, HardLinkedFileOnce)
{
    make_dir("d");
    make_file("one");
    ASSERT_EQ(link(path("one").c_str(), path("two").c_str()), 0);
    ASSERT_EQ(link(path("one").c_str(), path("d/three").c_str()), 0);
    make_file("other");
    walk(dir_);
    // Which of the three names is met first depends on directory order, so the test checks the
    // number of visits and the unrelated file, not the name chosen.
    EXPECT_EQ(visited.size(), 2u);
    EXPECT_NE(std::find(visited.begin(), visited.end(), path("other")), visited.end());
}

TEST_F(WalkTest, SpecialFilesAreReportedAndLeftAlone)
{
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    make_file("file");
    const auto got = walk(dir_);
    // A fifo costs a message on standard output but does not make the walk fail, and record never
    // gets it.
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.out, "Not a regular file: " + path("fifo") + "\n");
    EXPECT_EQ(sorted_visits(), std::vector<std::string>{"file"});
}

TEST_F(WalkTest, UnopenableSubdirectoryIsReportedAndSiblingsWalked)
{
    make_dir("sub");
    make_dir("sub/deeper");
    make_dir("sub/deeper/deepest");
    make_file("sub/deeper/deepest/hidden");
    make_file("sibling");
    // The walk helper is not used here because the limit must sit inside the capture: the
    // temporary files and saved descriptors of the capture are then open already and take none of
    // the three.
    visited.clear();
    // Three descriptors free: the top level takes one, the file "sibling"
    // the other two (looked at through one, opened through the other), and
    // "sub" and "sub/deeper" one each, so "sub/deeper/deepest" gets none.
    const auto got = capture(
        [&] { return with_descriptors_free(3, [&] { return walk_tree(dir_.c_str(), record); }); });
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "Can't open " + path("sub/deeper/deepest") + "\n");
    EXPECT_EQ(sorted_visits(), std::vector<std::string>{"sibling"});
}

TEST_F(WalkTest, OverLongPathIsReportedAndSkipped)
{
    // Nested 200-character names: the full path outgrows 1023 characters.
    std::string rel;
    const std::string name(200, 'n');
    // Stops while another 200-character name would still bring the path to 950 or more. With a
    // dir_ of 27 characters it runs four times and leaves rel at 4 * 200 + 3 = 803.
    while (dir_.size() + rel.size() + name.size() + 2 < 950) {
        rel += (rel.empty() ? "" : "/") + name;
        make_dir(rel);
    }
    // Fills the directory's full path up to exactly 950 characters, here with 950 - 27 - 803 - 2 =
    // 118 of them. The file "f" then ends at 952, within the limit, and the name of 100 characters
    // at 1051, beyond it.
    rel += "/" + std::string(950 - dir_.size() - rel.size() - 2, 'm');
    make_dir(rel);
    const std::string fits = rel + "/f";
    const std::string too_long = rel + "/" + std::string(100, 'L');
    make_file(fits);
    ASSERT_GT(path(too_long).size(), 1023u);
    // The long name cannot be created through its full path: go there first.
    const int fd = open(path(rel).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int f = openat(fd, std::string(100, 'L').c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    close(f);
    close(fd);

    const auto got = walk(dir_);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.out, "Path too long, skipped: " + path(too_long) + "\n");
    EXPECT_EQ(sorted_visits(), std::vector<std::string>{fits});
}

// Past the depth limit a directory is reported and not entered; what lies
// above it is walked.
TEST_F(WalkTest, TooDeepIsReportedAndSkipped)
{
    make_dir("1");
    make_dir("1/2");
    make_dir("1/2/3");
    make_dir("1/2/3/4");
    for (const char *f : {"top", "1/f", "1/2/f", "1/2/3/f", "1/2/3/4/f"})
        make_file(f);
    // The starting directory is depth 0, so with a limit of 2 "1" and "1/2" are entered and
    // "1/2/3" is not. There is one message only, as "1/2/3/4" is never reached.
    auto got = walk(dir_, 2);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.out, "Too deep, skipped: " + path("1/2/3") + "\n");
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(sorted_visits(), (std::vector<std::string>{"1/2/f", "1/f", "top"}));

    // A limit of 0 still walks the files of the starting directory itself.
    got = walk(dir_, 0);
    EXPECT_EQ(got.out, "Too deep, skipped: " + path("1") + "\n");
    EXPECT_EQ(sorted_visits(), std::vector<std::string>{"top"});
}

// The deepest tree a full path of 1023 characters allows, a file at every
// level: all of it is walked, one level at a time, with no message. The
// same tree on a 256 KiB stack is e2e_deepest_tree.
TEST_F(WalkTest, DeepestTreeWithinThePathLimit)
{
    std::string rel = "d";
    std::vector<std::string> files;
    // Each level adds two characters. With a dir_ of 27 the file paths are 31, 33 and so on up to
    // exactly 1023 characters long, which makes 497 files; the check after the loop allows for a
    // slightly longer dir_.
    while (path(rel + "/f").size() <= 1023) {
        make_dir(rel);
        make_file(rel + "/f");
        files.push_back(rel + "/f");
        rel += "/d";
    }
    ASSERT_GT(files.size(), 490u);
    // Creation order is not sorted order: "d/d/f" comes before "d/f".
    std::sort(files.begin(), files.end());
    const auto got = walk(dir_);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.out + got.err, "");
    EXPECT_EQ(sorted_visits(), files);
}

TEST_F(WalkTest, DecryptTreeDecryptsEachFileOnceAndLeavesLinksAlone)
{
    const std::string outside = path("outside");
    make_dir("pkg");
    write_file(path("pkg/a"), encrypt("alpha"), 0750);
    // A second pass through the other name would meet plaintext where ciphertext is expected. The
    // empty output and the content "alpha" show that there was one pass.
    ASSERT_EQ(link(path("pkg/a").c_str(), path("pkg/a2").c_str()), 0);
    write_file(outside, encrypt("not ours"));
    make_link(outside, "pkg/link");
    const auto got = capture([&] { return decrypt_tree(path("pkg").c_str()); });
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.out + got.err, "");
    EXPECT_EQ(read_file(path("pkg/a")), "alpha");
    EXPECT_EQ(file_mode(path("pkg/a")), 0750);
    // Encryption under a fixed key and IV gives the same bytes each time, so a fresh result serves
    // to show that the link's target was not touched.
    EXPECT_EQ(read_file(outside), encrypt("not ours"));
}

// The excluded entries are fixed full paths below the staging directory.
class SandboxWalk : public WalkTest {
  protected:
    // Does not call the base SetUp, so there is no temporary directory and no records are opened.
    void SetUp() override
    {
        // The skip returns from SetUp at once, which keeps the removal below from running outside
        // the sandbox.
        if (!in_sandbox())
            GTEST_SKIP() << "needs tests/sandbox.sh";
        std::system("rm -rf /mnt/ramdisk/setup");
        // The path helpers and sorted_visits work from dir_, so they now refer to the staging
        // directory.
        dir_ = staging_dir;
        ASSERT_EQ(mkdir(staging_dir, 0755), 0);
    }
    // Keeps the base clean-up from running, also after a skip, when dir_ has not been set. The
    // staging tree stays until the next SetUp removes it.
    void TearDown() override {}
};

TEST_F(SandboxWalk, ExcludedEntriesOnlyAtTheTop)
{
    make_file("install");
    // As a directory, the excluded entry has to take its contents with it. The same two names
    // below "sub" are ordinary files and are visited.
    make_dir("release-list");
    make_file("release-list/inside");
    make_dir("sub");
    make_file("sub/install");
    make_file("sub/release-list");
    make_file("kept");

    auto got = walk(staging_dir);
    EXPECT_EQ(got.out + got.err, "");
    EXPECT_EQ(sorted_visits(),
              (std::vector<std::string>{"kept", "sub/install", "sub/release-list"}));

    // Another spelling of the staging directory excludes nothing.
    got = walk(std::string(staging_dir) + "/");
    // All five files made above, the two excluded at the top among them.
    EXPECT_EQ(visited.size(), 5u);
}

TEST_F(SandboxWalk, MissingStagingDirectory)
{
    // SetUp has just made the directory, so it has to go again before the call.
    std::system("rm -rf /mnt/ramdisk/setup");
    const auto got = capture([] { return decrypt_tree(staging_dir); });
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.err, "Can't open /mnt/ramdisk/setup\n");
}

} // namespace
