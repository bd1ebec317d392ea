// pkg-seal's listing of a package on the one walk (tools/seal_tree.hpp):
// what it keeps apart, and its directory opens. The walk itself is tested
// in tests/decrypt/walk_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "format/camera.hpp"
#include "seal_tree.hpp"

namespace {

// Builds a small package in a fresh temporary directory for each test, then runs collect_tree and
// open_dir_below on it from a descriptor of its root. The tree has nested directories, a hard
// link, a symbolic link and one leftover name. Tests may add to it through write_file() and
// path(), but a new entry in SetUp() shifts the positions and the count that the first test
// expects.
class SealTreeTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // An array and not a pointer to a literal, because mkdtemp writes the final name over the
        // X's.
        char name[] = "/tmp/seal_tree_test-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        // a/x, a/deep/y, b, c -> a, .pkg-seal-new-1-0, link of b as a/b2
        ASSERT_EQ(mkdir(path("a").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(path("a/deep").c_str(), 0755), 0);
        write_file("a/x");
        write_file("a/deep/y");
        write_file("b");
        ASSERT_EQ(symlink("a", path("c").c_str()), 0);
        write_file(".pkg-seal-new-1-0");
        ASSERT_EQ(link(path("b").c_str(), path("a/b2").c_str()), 0);
        root_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(root_, 0);
    }
    void TearDown() override
    {
        close(root_);
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string path(const std::string &rel) const { return dir_ + "/" + rel; }
    // The content is the file's own relative path. O_EXCL makes a name used twice fail. A failed
    // ASSERT here leaves only this helper, and the calling test runs on.
    void write_file(const std::string &rel)
    {
        const int fd = open(path(rel).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << rel;
        ASSERT_EQ(write(fd, rel.data(), rel.size()), static_cast<ssize_t>(rel.size()));
        close(fd);
    }
    std::string dir_;
    int root_ = -1;
};

TEST_F(SealTreeTest, CollectKeepsLeftoversApartAndFindsHardLinks)
{
    std::vector<tree_entry> entries;
    std::vector<std::string> leftovers;
    std::vector<std::string> over_limit;
    ASSERT_EQ(collect_tree(root_, dir_, false, entries, leftovers, over_limit), 0);
    EXPECT_EQ(leftovers, std::vector<std::string>{".pkg-seal-new-1-0"});
    EXPECT_TRUE(over_limit.empty());
    // Eight names were made and the leftover is left out. The positions fit name order with a
    // directory ahead of its contents: a is 0, a/b2 is 1, b is 5 and c is 6. So parent 0 means a,
    // and first_link 1 says that b is the same file as a/b2.
    ASSERT_EQ(entries.size(), 7U);
    EXPECT_EQ(entries[1].rel, "a/b2");
    EXPECT_EQ(entries[1].dir, "a");
    EXPECT_EQ(entries[1].parent, 0);
    EXPECT_EQ(entries[5].rel, "b");
    EXPECT_EQ(entries[5].first_link, 1);
    EXPECT_EQ(entries[6].kind, entry_kind::symlink);
}

// A path the camera would not take is set apart, named in full, and what
// is below it is not listed; one of exactly the limit is listed.
TEST_F(SealTreeTest, CollectSetsApartPathsOverTheCamerasLimit)
{
    std::string rel = "a/deep";
    // Each round adds 101 bytes, a slash and 100 letters, and stops while there is still room for
    // a last part. Were the limit 300, rel would grow from 6 to 107 to 208; then 91 f's give
    // exactly 300 bytes and 92 o's give 301.
    while (rel.size() + 101 < package_path_limit) {
        rel += "/" + std::string(100, 'd');
        ASSERT_EQ(mkdir(path(rel).c_str(), 0755), 0);
    }
    const std::string fits = rel + "/" + std::string(package_path_limit - rel.size() - 1, 'f');
    const std::string over = rel + "/" + std::string(package_path_limit - rel.size(), 'o');
    write_file(fits);
    ASSERT_EQ(mkdir(path(over).c_str(), 0755), 0);
    write_file(over + "/below");
    std::vector<tree_entry> entries;
    std::vector<std::string> leftovers;
    std::vector<std::string> over_limit;
    ASSERT_EQ(collect_tree(root_, dir_, false, entries, leftovers, over_limit), 0);
    // Exactly one path: the file below it must not be reported a second time.
    EXPECT_EQ(over_limit, std::vector<std::string>{dir_ + "/" + over});
    bool listed = false;
    for (const tree_entry &e : entries) {
        EXPECT_LE(e.rel.size(), package_path_limit) << e.rel;
        listed = listed || e.rel == fits;
    }
    EXPECT_TRUE(listed);
}

TEST_F(SealTreeTest, OpenDirBelowRefusesALinkOnTheWay)
{
    // c points to a, a real directory, so an open that followed links would succeed here.
    EXPECT_FALSE(open_dir_below(root_, "c", nullptr, "c").ok());
    EXPECT_FALSE(open_dir_below(root_, "a/../a", nullptr, "a/../a").ok());
    struct stat a {};
    ASSERT_EQ(lstat(path("a").c_str(), &a), 0);
    const expected<unique_fd> deep = open_dir_below(root_, "a/deep", nullptr, "a/deep");
    EXPECT_TRUE(deep.ok() && deep->valid());
    // With a stat given, the directory opened must be the one it describes: a passes with its own
    // and fails below with that of a/deep.
    const expected<unique_fd> checked = open_dir_below(root_, "a", &a, "a");
    EXPECT_TRUE(checked.ok() && checked->valid());
    struct stat other {};
    ASSERT_EQ(lstat(path("a/deep").c_str(), &other), 0);
    EXPECT_FALSE(open_dir_below(root_, "a", &other, "a").ok());
}

} // namespace
