/*
 * Decides by the first path component alone: "install/x" stays plain, "installer" and
 * "bin/install" are decrypted.
 */
#include "format/sealed.hpp"

#include <algorithm>
#include <iterator>

bool is_decrypted_path(std::string_view rel)
{
    const std::string_view top = rel.substr(0, rel.find('/'));
    return std::find(std::begin(plain_top_entries), std::end(plain_top_entries), top) ==
           std::end(plain_top_entries);
}
