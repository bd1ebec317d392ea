/*
 * Builds fixtures on disk, runs calls under controlled conditions and hands their output to the
 * unit tests. Capturing swaps descriptors 1 and 2 for temporary files around a call, and limiting
 * descriptors lowers the process limit around one; both put the old state back before they return.
 * The directory fixture opens the run's records beside a fresh temporary directory and closes them
 * before removing both. The key and IV that encryption falls back on are built once, before the
 * first test.
 */
#include "test_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <openssl/evp.h>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

#include "decrypt/package.hpp"
#include "format/cbc.hpp"
#include "state/records.hpp"
#include "state/state_dir.hpp"

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &bytes, mode_t mode)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    chmod(path.c_str(), mode);
}

mode_t file_mode(const std::string &path)
{
    // The zeroed struct makes the mode of a missing path 0. A link gives its own mode, not its
    // target's.
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

std::string encrypt(const std::string &plain, const unsigned char *key, const unsigned char *iv)
{
    // Padding makes the result longer than the plaintext, so there is room for one more block. The
    // string is then cut to the returned length, or to nothing when that is negative.
    std::string out(plain.size() + sealed_block, '\0');
    const long length = cbc_encrypt(key ? key : package_key, iv ? iv : package_iv,
                                    reinterpret_cast<const unsigned char *>(plain.data()),
                                    plain.size(), reinterpret_cast<unsigned char *>(&out[0]));
    out.resize(length < 0 ? 0 : static_cast<std::size_t>(length));
    return out;
}

namespace {
std::string drain(FILE *f)
{
    std::fflush(f);
    // The call wrote through a duplicate of this descriptor, which shares its file offset, so
    // reading has to start over from the beginning.
    std::rewind(f);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    std::fclose(f);
    return s;
}
} // namespace

captured capture_call(int (*call)(void *), void *arg)
{
    // Text buffered earlier has to leave while 1 and 2 still point to the old place, or it would
    // land in the capture.
    std::fflush(stdout);
    std::fflush(stderr);
    FILE *out = std::tmpfile();
    FILE *err = std::tmpfile();
    const int saved_out = dup(1);
    const int saved_err = dup(2);
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    const int result = call(arg);
    // The call's own buffered text has to reach the temporary files before 1 and 2 are put back.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    return {result, drain(out), drain(err)};
}

std::string random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = static_cast<char>(gen());
    return s;
}

std::string errno_text(int e)
{
    return "(" + std::to_string(e) + ":" + std::strerror(e) + ")\n";
}

int with_descriptors_free(int count, int (*call)(void *), void *arg)
{
    // The count lowest free descriptors; the limit ends right above them.
    std::vector<int> taken;
    for (int i = 0; i < count; i++)
        taken.push_back(dup(0));
    // With 0 to 4 in use and count 3, the loop takes 5, 6 and 7, and the limit becomes 8. The
    // count must be at least 1, as back() needs an element.
    const int highest = taken.back();
    for (const int fd : taken)
        close(fd);
    struct rlimit old;
    getrlimit(RLIMIT_NOFILE, &old);
    struct rlimit tight = old;
    tight.rlim_cur = highest + 1;
    setrlimit(RLIMIT_NOFILE, &tight);
    const int result = call(arg);
    setrlimit(RLIMIT_NOFILE, &old);
    return result;
}

bool in_sandbox()
{
    struct statfs fs {};
    const char *flag = std::getenv("PKG_SANDBOX");
    // The variable alone is not enough, since tests that rely on this answer delete fixed paths
    // below /mnt/ramdisk.
    return flag != nullptr && access("/mnt/.pkg-sandbox", F_OK) == 0 &&
           statfs("/mnt/ramdisk", &fs) == 0 && fs.f_type == 0x01021994 /* tmpfs */;
}

int open_records_at(records &recs, const std::string &path)
{
    const expected<unique_fd> state = open_state_dir(path.c_str());
    return state && open_records(recs, state->get(), package_mark_room()) ? 0 : -1;
}

void fresh_records(records &recs, const std::string &path)
{
    // Closed first, so that recs does not keep files open in the directory about to be removed.
    close_records(recs);
    if (std::system(("rm -rf '" + path + "'").c_str()) != 0)
        ADD_FAILURE() << "could not remove " << path;
    ASSERT_EQ(open_records_at(recs, path), 0);
}

captured run_test::decrypt(const std::string &path)
{
    // Only the tallies start afresh; run_.walked carries over between calls within one test.
    run_.tallies = run_tallies{};
    return capture(
        [&] { return decrypt_file_in_place(run_.decrypting(), run_.walked, path.c_str()); });
}

void temp_dir_test::SetUp()
{
    // A writable array, because mkdtemp puts the real name in place of the X's.
    char tmpl[] = "/tmp/pkg-unpack-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Beside the directory, not in it: the walk tests list it.
    ASSERT_EQ(open_records_at(run_.recs, records_dir()), 0);
}

void temp_dir_test::TearDown()
{
    close_records(run_.recs);
    // Permissions come first, since a test may leave a directory that rm could not enter. A failed
    // chmod is ignored; the result is that of rm.
    const std::string cmd = "chmod -R u+rwx '" + dir_ + "' '" + records_dir() +
                            "' 2>/dev/null; rm -rf '" + dir_ + "' '" + records_dir() + "'";
    if (std::system(cmd.c_str()) != 0)
        ADD_FAILURE() << "could not remove " << dir_;
}

// The key material and the crypto library are set up once for all tests, as
// in a run; the library is never torn down in-process.
class package_environment : public ::testing::Environment {
  public:
    void SetUp() override
    {
        ASSERT_EQ(build_package_key(&package_key, &package_iv), 0);
        crypto_setup();
    }
};
// Registered during static initialisation, before any test runs. GoogleTest owns the object and
// deletes it.
static auto *const env = ::testing::AddGlobalTestEnvironment(new package_environment);
