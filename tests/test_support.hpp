// Shared helpers of the unit tests.
#pragma once

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <type_traits>

#include "decrypt/package.hpp"
#include "decrypt/tallies.hpp"
#include "decrypt/walk.hpp"
#include "state/records.hpp"

// Makes the n-th allocation from now (1 = the next) fail; 0 turns it off.
void fail_nth_allocation(int n);

// Whole-file helpers for fixtures.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes, mode_t mode = 0644);
mode_t file_mode(const std::string &path);

// AES-256-CBC with padding, under the given or the package key and IV.
std::string encrypt(const std::string &plain, const unsigned char *key = nullptr,
                    const unsigned char *iv = nullptr);

// Output of a call, captured on descriptors 1 and 2.
struct captured {
    int result;
    std::string out;
    std::string err;
};
template <typename F> captured capture(F &&call);
captured capture_call(int (*call)(void *), void *arg);
template <typename F> captured capture(F &&call)
{
    return capture_call([](void *f) { return (*static_cast<F *>(f))(); }, &call);
}

// Reproducible pseudo-random bytes.
std::string random_bytes(std::size_t n, unsigned seed);

// "(errno:text)\n", as the program's messages end.
std::string errno_text(int e);

// Runs call with exactly count descriptors left free under RLIMIT_NOFILE.
int with_descriptors_free(int count, int (*call)(void *), void *arg);
template <typename F> int with_descriptors_free(int count, F &&call)
{
    using fn = std::remove_reference_t<F>;
    return with_descriptors_free(
        count, [](void *f) { return (*static_cast<fn *>(f))(); }, &call);
}
template <typename F> int with_one_descriptor_free(F &&call)
{
    return with_descriptors_free(1, call);
}

// Opens recs in the state directory at path, made when missing, as a run
// does. Returns what open_records returns.
int open_records_at(records &recs, const std::string &path);
// Empties the records at path and opens them in recs, as on a RAM disk that
// no run has used.
void fresh_records(records &recs, const std::string &path);

// True inside tests/sandbox.sh, where the camera's fixed paths are private.
bool in_sandbox();

// What a run holds for the decryption, fresh for each test.
struct test_run {
    records recs;
    run_tallies tallies;
    walked_inodes walked;
    // Nothing verified: the second look is off.
    decryption decrypting() { return decryption{recs, tallies, nullptr}; }
};

// A test with a run of its own: no records until a test opens them.
class run_test : public ::testing::Test {
  protected:
    // One file's decryption, as the only one of a run: its cipher errors are
    // printed whole.
    captured decrypt(const std::string &path);
    void fresh_records(const std::string &path) { ::fresh_records(run_.recs, path); }
    test_run run_;
};

// A fresh temporary directory per test, removed afterwards, with the run's
// records in a fresh directory beside it.
class temp_dir_test : public run_test {
  protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string records_dir() const { return dir_ + ".records"; }
    using run_test::fresh_records;
    void fresh_records() { ::fresh_records(run_.recs, records_dir()); }
    std::string dir_;
};
