// ASCII case folding, as protocol names (HTTP header names and tokens, JSON
// field names) compare: only A-Z fold onto a-z, every other byte stands for
// itself. Pure functions, callable from any thread.
#pragma once

#include <string_view>

namespace omrel::ascii {

inline constexpr char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Whether a and b are equal once ASCII letters are folded.
inline constexpr bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace omrel::ascii
