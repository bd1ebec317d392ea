// The verification of a pkg-unpack built without trusted keys: nothing was
// verified, so there is nothing to compare the plaintext with.
#include "decrypt/verification.hpp"

int verify_before_changes()
{
    return 0;
}

bool records_required()
{
    return false;
}

bool recheck_active()
{
    return false;
}

walk_step recheck_entry(const walk_entry &)
{
    return walk_step::go_on;
}

void recheck_trouble(const walk_problem &)
{
}

plain_recheck::plain_recheck() = default;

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

int recheck_summary()
{
    return 0;
}
