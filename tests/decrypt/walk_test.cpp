#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/walk.hpp"
#include "decrypt/package.hpp"
#include "decrypt/walk.hpp"
#include "format/camera.hpp"
#include "test_support.hpp"

namespace {

std::vector<std::string> visited;

// Checks what the walk hands on: a descriptor open for reading and writing
// on the regular file that the path names.
int record(int fd, const struct stat &status, const char *path)
{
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
    walked_inodes walked;
    return capture([&] { return walk_staging(walked, dir.c_str(), record, nullptr, max_depth); });
}

class WalkTest : public temp_dir_test {
  protected:
    void make_dir(const std::string &rel) { ASSERT_EQ(mkdir(path(rel).c_str(), 0755), 0) << rel; }
    void make_file(const std::string &rel) { write_file(path(rel), "x"); }
    void make_link(const std::string &target, const std::string &rel)
    {
        ASSERT_EQ(symlink(target.c_str(), path(rel).c_str()), 0) << rel;
    }
    std::vector<std::string> sorted_visits() const
    {
        std::vector<std::string> v;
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
    make_link(dir_, "real/loop");
    make_link("self", "self");
    const auto got = walk(dir_);
    EXPECT_EQ(got.result, 0);
    // Only the links that lead nowhere are named, as the first design's stat
    // named them; in the order listed.
    const std::string dangling = "Unable to stat file: " + path("dangling") + "\n";
    const std::string self = "Unable to stat file: " + path("self") + "\n";
    EXPECT_TRUE(got.out == dangling + self || got.out == self + dangling) << got.out;
    EXPECT_EQ(got.err, "");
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
    EXPECT_EQ(visited.size(), 2u);
    EXPECT_NE(std::find(visited.begin(), visited.end(), path("other")), visited.end());
}

TEST_F(WalkTest, SpecialFilesAreReportedAndLeftAlone)
{
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    make_file("file");
    const auto got = walk(dir_);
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
    visited.clear();
    // Three descriptors free: the top level takes one, the file "sibling"
    // the other two (looked at through one, opened through the other), and
    // "sub" and "sub/deeper" one each, so "sub/deeper/deepest" gets none.
    const auto got = capture([&] {
        return with_descriptors_free(
            3, [&] { return walk_staging(run_.walked, dir_.c_str(), record, nullptr); });
    });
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
    while (dir_.size() + rel.size() + name.size() + 2 < 950) {
        rel += (rel.empty() ? "" : "/") + name;
        make_dir(rel);
    }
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
    auto got = walk(dir_, 2);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.out, "Too deep, skipped: " + path("1/2/3") + "\n");
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(sorted_visits(), (std::vector<std::string>{"1/2/f", "1/f", "top"}));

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
    while (path(rel + "/f").size() <= 1023) {
        make_dir(rel);
        make_file(rel + "/f");
        files.push_back(rel + "/f");
        rel += "/d";
    }
    ASSERT_GT(files.size(), 490u);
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
    ASSERT_EQ(link(path("pkg/a").c_str(), path("pkg/a2").c_str()), 0);
    write_file(outside, encrypt("not ours"));
    make_link(outside, "pkg/link");
    const auto got =
        capture([&] { return decrypt_tree(run_.decrypting(), run_.walked, path("pkg").c_str()); });
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.out + got.err, "");
    EXPECT_EQ(read_file(path("pkg/a")), "alpha");
    EXPECT_EQ(file_mode(path("pkg/a")), 0750);
    EXPECT_EQ(read_file(outside), encrypt("not ours"));
}

// The one walk itself, as every program uses it.
class tree_recorder : public walk_visitor {
  public:
    std::vector<std::string> visits;   // rel, with a "+fd" for an open file
    std::vector<std::string> troubles; // "fault rel err"
    std::function<bool(const walk_entry &)> skipping;
    std::function<walk_step(const walk_entry &)> stepping;

    bool skip(const walk_entry &e) override { return skipping && skipping(e); }
    walk_step visit(const walk_entry &e) override
    {
        std::string seen(e.rel);
        struct stat in_dir {};
        EXPECT_EQ(fstatat(e.dir, e.name, &in_dir, AT_SYMLINK_NOFOLLOW), 0) << seen;
        EXPECT_EQ(in_dir.st_ino, e.status.st_ino) << seen;
        EXPECT_EQ(e.path, top + "/" + seen);
        if (e.fd >= 0) {
            struct stat opened {};
            EXPECT_EQ(fstat(e.fd, &opened), 0);
            EXPECT_EQ(opened.st_ino, e.status.st_ino) << seen;
            EXPECT_EQ(fcntl(e.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << seen;
            open_modes.push_back(fcntl(e.fd, F_GETFL) & O_ACCMODE);
            seen += "+fd";
        }
        visits.push_back(seen);
        return stepping ? stepping(e) : walk_step::go_on;
    }
    walk_step trouble(const walk_problem &p) override
    {
        static const char *const names[] = {"cannot_open", "cannot_read", "cannot_look",
                                            "changed",     "too_long",    "too_deep"};
        troubles.push_back(std::string(names[static_cast<int>(p.fault)]) + " " +
                           std::string(p.rel) + " " + std::to_string(p.err));
        return walk_step::go_on;
    }
    std::string top;
    std::vector<int> open_modes;
};

class OneWalkTest : public WalkTest {
  protected:
    int run(tree_recorder &r, walk_options options = walk_options(package_path_limit))
    {
        r.top = dir_;
        return walk_tree(AT_FDCWD, dir_.c_str(), options, r);
    }
    void small_tree()
    {
        // a/x, a/deep/y, a b, a-c/z, b, c -> a, fifo, and b's second name a/b2
        for (const char *d : {"a", "a/deep", "a-c"})
            make_dir(d);
        for (const char *f : {"a/x", "a/deep/y", "a b", "a-c/z", "b"})
            make_file(f);
        make_link("a", "c");
        ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
        ASSERT_EQ(link(path("b").c_str(), path("a/b2").c_str()), 0);
    }
};

TEST_F(OneWalkTest, SortedInTheManifestsOrderFilesOpenedLinksAndFifosNot)
{
    small_tree();
    for (const walk_open how : {walk_open::read_only, walk_open::read_write}) {
        tree_recorder r;
        walk_options options(package_path_limit);
        options.sorted = true;
        options.files = how;
        EXPECT_EQ(run(r, options), 0);
        // Depth-first, a directory before what is in it; "/" sorts first.
        EXPECT_EQ(r.visits,
                  (std::vector<std::string>{"a", "a/b2+fd", "a/deep", "a/deep/y+fd", "a/x+fd",
                                            "a b+fd", "a-c", "a-c/z+fd", "b+fd", "c", "fifo"}));
        EXPECT_TRUE(r.troubles.empty());
        for (const int mode : r.open_modes)
            EXPECT_EQ(mode, how == walk_open::read_write ? O_RDWR : O_RDONLY);
    }
    // As listed, every entry once, nothing opened unless asked for.
    tree_recorder r;
    EXPECT_EQ(run(r), 0);
    std::sort(r.visits.begin(), r.visits.end());
    EXPECT_EQ(r.visits, (std::vector<std::string>{"a", "a b", "a-c", "a-c/z", "a/b2", "a/deep",
                                                  "a/deep/y", "a/x", "b", "c", "fifo"}));
}

TEST_F(OneWalkTest, SkipSkipBelowAndStop)
{
    small_tree();
    tree_recorder r;
    r.skipping = [](const walk_entry &e) { return e.rel == "a-c"; };
    r.stepping = [](const walk_entry &e) {
        return e.rel == "a"   ? walk_step::skip_below
               : e.rel == "b" ? walk_step::stop
                              : walk_step::go_on;
    };
    walk_options options(package_path_limit);
    options.sorted = true;
    EXPECT_EQ(run(r, options), -1);
    EXPECT_EQ(r.visits, (std::vector<std::string>{"a", "a b", "b"}));
}

// The limits: a path of exactly the limit is walked, one byte more is not,
// and neither is a directory one level past the depth limit.
TEST_F(OneWalkTest, PathAndDepthLimits)
{
    make_dir("d");
    make_file("d/" + std::string(8, 'f'));
    make_file("d/" + std::string(9, 'f'));
    make_dir("d/e");
    make_dir("d/e/g");
    make_file("d/e/g/h");
    tree_recorder r;
    walk_options options(package_path_limit);
    options.sorted = true;
    options.path_limit = 10;
    options.depth_limit = 2;
    EXPECT_EQ(run(r, options), 0);
    EXPECT_EQ(r.visits, (std::vector<std::string>{"d", "d/e", "d/ffffffff"}));
    EXPECT_EQ(r.troubles,
              (std::vector<std::string>{"too_deep d/e/g " + std::to_string(ELOOP),
                                        "too_long d/fffffffff " + std::to_string(ENAMETOOLONG)}));
    // The camera's own: 1023 bytes in all below /mnt/ramdisk/setup/.
    EXPECT_EQ(package_path_limit, 1004u);
    EXPECT_GE(walk_depth_limit, static_cast<int>(package_path_limit / 2));
}

// A name swapped between the look and the open: a directory or a file for
// a link, or for another file. Nothing is entered or handed on, and the
// walk says so.
TEST_F(OneWalkTest, SwapBetweenLookAndOpenRefused)
{
    make_dir("outside");
    make_file("outside/secret");
    make_dir("d");
    make_file("f");
    make_file("g");
    make_file("outside/other");
    tree_recorder r;
    r.skipping = [&](const walk_entry &e) {
        const std::string rel(e.rel);
        if (rel == "d" || rel == "f") {
            EXPECT_EQ(std::system(("rm -rf '" + path(rel) + "'").c_str()), 0);
            EXPECT_EQ(symlink(path("outside").c_str(), path(rel).c_str()), 0);
        } else if (rel == "g") {
            EXPECT_EQ(rename(path("outside/other").c_str(), path("g").c_str()), 0);
        }
        return rel == "outside";
    };
    walk_options options(package_path_limit);
    options.sorted = true;
    options.files = walk_open::read_only;
    EXPECT_EQ(run(r, options), 0);
    EXPECT_TRUE(r.visits.empty()) << r.visits[0];
    EXPECT_EQ(r.troubles, (std::vector<std::string>{"changed d " + std::to_string(ENOTDIR),
                                                    "changed f " + std::to_string(ELOOP),
                                                    "changed g " + std::to_string(ESTALE)}));
}

TEST_F(OneWalkTest, TopThatCannotBeOpened)
{
    make_link(dir_, "link");
    for (const std::string &top : {path("missing"), path("link")}) {
        tree_recorder r;
        EXPECT_EQ(walk_tree(AT_FDCWD, top.c_str(), walk_options(package_path_limit), r), -1);
        EXPECT_EQ(r.troubles.size(), 1u) << top;
        EXPECT_EQ(r.troubles[0].rfind("cannot_open ", 0), 0u) << r.troubles[0];
    }
}

// The excluded entries are fixed full paths below the staging directory.
class SandboxWalk : public WalkTest {
  protected:
    void SetUp() override
    {
        if (!in_sandbox())
            GTEST_SKIP() << "needs tests/sandbox.sh";
        std::system("rm -rf /mnt/ramdisk/setup");
        dir_ = staging_dir;
        ASSERT_EQ(mkdir(staging_dir, 0755), 0);
    }
    void TearDown() override {}
};

TEST_F(SandboxWalk, ExcludedEntriesOnlyAtTheTop)
{
    make_file("install");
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
    EXPECT_EQ(visited.size(), 5u);
}

TEST_F(SandboxWalk, MissingStagingDirectory)
{
    std::system("rm -rf /mnt/ramdisk/setup");
    const auto got =
        capture([this] { return decrypt_tree(run_.decrypting(), run_.walked, staging_dir); });
    EXPECT_EQ(got.result, -1);
    EXPECT_EQ(got.err, "Can't open /mnt/ramdisk/setup\n");
}

} // namespace
