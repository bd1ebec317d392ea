// The verification's look at the records through the calls it makes today.
// The one records object here is left for it alone: once the verification
// holds a records object of its own, this file goes.
#include "state/records.hpp"

namespace {

records looked_records; // NOLINT: the verification's, until it owns one

} // namespace

int open_records_to_look(const char *path)
{
    return open_records_to_look(looked_records, path) ? 0 : -1;
}

void close_records()
{
    close_records(looked_records);
}

file_state state_of_file(int fd, const struct stat &status, file_view &view)
{
    return state_of_file(looked_records, fd, status, view);
}
