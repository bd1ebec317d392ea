// The descriptor walk of pkg-seal (tools/seal_tree.hpp), as a later tool
// would use it: what it visits, in which order, with which descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "seal_tree.hpp"

namespace {

class SealTreeTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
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

TEST_F(SealTreeTest, VisitsEverythingSortedDirectoriesFirstWithoutFollowingLinks)
{
    std::vector<std::string> seen;
    ASSERT_EQ(walk_tree(root_, dir_, true,
                        [&](const walk_entry &e) {
                            seen.push_back(e.rel);
                            struct stat named {};
                            EXPECT_EQ(lstat(path(e.rel).c_str(), &named), 0) << e.rel;
                            EXPECT_TRUE(same_file(named, e.status)) << e.rel;
                            EXPECT_EQ(e.rel.substr(e.rel.size() - e.name.size()), e.name);
                            struct stat in_dir {};
                            EXPECT_EQ(fstatat(e.dir, e.name.c_str(), &in_dir, AT_SYMLINK_NOFOLLOW),
                                      0);
                            EXPECT_TRUE(same_file(in_dir, e.status)) << e.rel;
                            if (S_ISREG(e.status.st_mode)) {
                                // Open for reading, on the file looked at.
                                struct stat opened {};
                                EXPECT_EQ(fstat(e.fd, &opened), 0) << e.rel;
                                EXPECT_TRUE(same_file(opened, e.status)) << e.rel;
                                EXPECT_EQ(fcntl(e.fd, F_GETFL) & O_ACCMODE, O_RDONLY);
                                EXPECT_EQ(fcntl(e.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
                            } else
                                EXPECT_EQ(e.fd, -1) << e.rel;
                            return walk_step::go_on;
                        }),
              0);
    const std::vector<std::string> want = {".pkg-seal-new-1-0", "a",   "a/b2", "a/deep",
                                           "a/deep/y",          "a/x", "b",    "c"};
    EXPECT_EQ(seen, want);
}

TEST_F(SealTreeTest, WithoutOpenFilesNoDescriptors)
{
    int files = 0;
    ASSERT_EQ(walk_tree(root_, dir_, false,
                        [&](const walk_entry &e) {
                            EXPECT_EQ(e.fd, -1) << e.rel;
                            files += S_ISREG(e.status.st_mode) ? 1 : 0;
                            return walk_step::go_on;
                        }),
              0);
    EXPECT_EQ(files, 5);
}

TEST_F(SealTreeTest, SkipsBelowAndStops)
{
    std::vector<std::string> seen;
    EXPECT_EQ(walk_tree(root_, dir_, false,
                        [&](const walk_entry &e) {
                            seen.push_back(e.rel);
                            if (e.rel == "a")
                                return walk_step::skip_below;
                            return e.rel == "b" ? walk_step::stop : walk_step::go_on;
                        }),
              -1);
    const std::vector<std::string> want = {".pkg-seal-new-1-0", "a", "b"};
    EXPECT_EQ(seen, want);
}

TEST_F(SealTreeTest, CollectKeepsLeftoversApartAndFindsHardLinks)
{
    std::vector<tree_entry> entries;
    std::vector<std::string> leftovers;
    ASSERT_EQ(collect_tree(root_, dir_, false, entries, leftovers), 0);
    EXPECT_EQ(leftovers, std::vector<std::string>{".pkg-seal-new-1-0"});
    ASSERT_EQ(entries.size(), 7U);
    EXPECT_EQ(entries[1].rel, "a/b2");
    EXPECT_EQ(entries[1].dir, "a");
    EXPECT_EQ(entries[1].parent, 0);
    EXPECT_EQ(entries[5].rel, "b");
    EXPECT_EQ(entries[5].first_link, 1);
    EXPECT_EQ(entries[6].kind, entry_kind::symlink);
}

TEST_F(SealTreeTest, OpenDirBelowRefusesALinkOnTheWay)
{
    EXPECT_LT(open_dir_below(root_, "c", nullptr, "c"), 0);
    EXPECT_LT(open_dir_below(root_, "a/../a", nullptr, "a/../a"), 0);
    struct stat a {};
    ASSERT_EQ(lstat(path("a").c_str(), &a), 0);
    const int deep = open_dir_below(root_, "a/deep", nullptr, "a/deep");
    EXPECT_GE(deep, 0);
    close(deep);
    const int checked = open_dir_below(root_, "a", &a, "a");
    EXPECT_GE(checked, 0);
    close(checked);
    struct stat other {};
    ASSERT_EQ(lstat(path("a/deep").c_str(), &other), 0);
    EXPECT_LT(open_dir_below(root_, "a", &other, "a"), 0);
}

} // namespace
