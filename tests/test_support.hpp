// Shared helpers of the unit tests.
#pragma once

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <type_traits>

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

// Opens the run's records in the state directory at path, made when missing,
// as a run does. Returns what open_records returns.
int open_records_at(const std::string &path);
// Empties the run's records at path and opens them, as on a RAM disk that
// no run has used.
void fresh_records(const std::string &path);

// True inside tests/sandbox.sh, where the camera's fixed paths are private.
bool in_sandbox();

// A fresh temporary directory per test, removed afterwards, with the run's
// records in a fresh directory beside it.
class temp_dir_test : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string records_dir() const { return dir_ + ".records"; }
    void fresh_records() const { ::fresh_records(records_dir()); }
    std::string dir_;
};
