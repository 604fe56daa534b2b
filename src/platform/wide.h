// Conversions between the bridge's UTF-8 strings and Windows' UTF-16 strings,
// for the Windows side of the platform layer only (wide-win32.cc). Invalid
// input becomes U+FFFD. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace omrel {

std::wstring toWide(std::string_view utf8);
std::string fromWide(std::wstring_view utf16);

}  // namespace omrel
