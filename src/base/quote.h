// quote renders a string for messages the way "%q" is defined for this
// program: in double quotes, with the quotation mark and the backslash preceded
// by a backslash, printable characters as they are, and control characters and
// bytes that are not valid UTF-8 as backslash escapes. Pure function.
#pragma once

#include <string>
#include <string_view>

namespace omrel {

std::string quote(std::string_view s);

}  // namespace omrel
