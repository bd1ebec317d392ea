// The one error value beneath the run's steps: what failed, on which path,
// and the errno it failed with. Each layer it passes puts its context in
// front, so whoever prints it prints it once, whole.
#pragma once

#include <optional>
#include <string>
#include <utility>

struct error {
    int code = 0;     // errno, or 0 where none applies
    std::string text; // what failed, outermost context first
    std::string path; // the entry it is about, when there is one

    // "what: text".
    error &within(const std::string &what);
    // The text, then ": strerror(code)" when code is set.
    std::string describe() const;
};

// An error of errno code: call it with errno saved at once.
error errno_error(int code, std::string text, std::string path = {});

// A value, or the error that kept it from being made.
template <class T> class [[nodiscard]] expected {
  public:
    // Implicit, as a return value is: return value; or return error.
    // cppcheck-suppress noExplicitConstructor
    expected(T value) : value_(std::move(value)) {}
    // cppcheck-suppress noExplicitConstructor
    expected(error e) : error_(std::move(e)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T &operator*() { return *value_; }
    const T &operator*() const { return *value_; }
    T *operator->() { return &*value_; }
    const T *operator->() const { return &*value_; }
    error &fault() { return error_; }
    const error &fault() const { return error_; }

  private:
    std::optional<T> value_;
    error error_;
};

// Done, or the error that stopped it.
template <> class [[nodiscard]] expected<void> {
  public:
    expected() = default;
    // cppcheck-suppress noExplicitConstructor
    expected(error e) : failed_(true), error_(std::move(e)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    error &fault() { return error_; }
    const error &fault() const { return error_; }

  private:
    bool failed_ = false;
    error error_;
};
