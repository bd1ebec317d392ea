#include "format/sealed.hpp"

bool is_decrypted_path(std::string_view rel)
{
    const std::string_view top = rel.substr(0, rel.find('/'));
    for (const std::string_view plain : plain_top_entries)
        if (top == plain)
            return false;
    return true;
}
