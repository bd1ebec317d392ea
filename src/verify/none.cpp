// The no-op alternate of the verification (first_look.cpp and
// second_look.cpp), linked by a pkg-unpack built without trusted keys:
// nothing was verified, so there is nothing to compare the plaintext with.
#include "decrypt/verification.hpp"

// Never made here: what the verification accepted is nothing.
struct accepted_package {};

void accepted_package_free::operator()(accepted_package *accepted) const
{
    delete accepted;
}

int verify_before_changes(accepted_ptr &)
{
    return 0;
}

bool records_required()
{
    return false;
}

walk_step recheck_entry(accepted_package *, const walk_entry &)
{
    return walk_step::go_on;
}

void recheck_trouble(accepted_package *, const walk_problem &)
{
}

plain_recheck::plain_recheck(accepted_package *accepted) : accepted_(accepted)
{
}

int plain_recheck::start(const struct stat &, const char *)
{
    return 0;
}

void plain_recheck::add(const unsigned char *, std::size_t)
{
}

void plain_recheck::finish()
{
}

void plain_recheck::whole_file(int, const struct stat &)
{
}

int recheck_summary(accepted_package *)
{
    return 0;
}
