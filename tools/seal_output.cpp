/*
 * Writes each fault to standard error behind the prefix "pkg-seal: ", and turns expected results
 * into plain integers for callers that test for -1, reporting the fault on the way.
 */
#include "seal_output.hpp"

#include <cstring>

#include "base/output.hpp"

void report(const std::string &what, int err)
{
    to_stderr("pkg-seal: %s: %s\n", what.c_str(), std::strerror(err));
}

void note(const std::string &what, const char *text)
{
    to_stderr("pkg-seal: %s: %s\n", what.c_str(), text);
}

error noted(const std::string &what, const char *text)
{
    return error{0, text, {}}.within(what);
}

void report(const error &e)
{
    to_stderr("pkg-seal: %s\n", e.describe().c_str());
}

int opened_or_said(expected<unique_fd> opened)
{
    if (!opened) {
        report(opened.fault());
        return -1;
    }
    // Ownership passes to the caller, which must close the descriptor.
    return opened->release();
}

int done_or_said(const expected<void> &done)
{
    if (!done) {
        report(done.fault());
        return -1;
    }
    return 0;
}
