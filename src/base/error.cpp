/*
 * Builds error values and words them, outer context in front and the errno's text last.
 */
#include "base/error.hpp"

#include <cstring>

error &error::within(const std::string &what)
{
    // An empty text is replaced outright, so no stray colon trails the context.
    text = text.empty() ? what : what + ": " + text;
    return *this;
}

std::string error::describe() const
{
    if (code == 0)
        return text;
    const std::string cause = std::strerror(code);
    return text.empty() ? cause : text + ": " + cause;
}

error errno_error(int code, std::string text, std::string path)
{
    return error{code, std::move(text), std::move(path)};
}
