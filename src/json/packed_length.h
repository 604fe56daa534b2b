// The lengths in a field map's packed buffer (not part of the JSON
// interface): 7 bits a byte, low group first, the high bit set on every byte
// but the last. Pure functions.
#pragma once

#include <cstddef>

namespace omrel::json::detail {

// How many bytes putLength writes for n.
inline size_t lengthBytes(size_t n) {
  size_t k = 1;
  while (n >= 0x80) n >>= 7, ++k;
  return k;
}

// Writes n at p and returns the byte after it.
inline char* putLength(char* p, size_t n) {
  while (n >= 0x80) {
    *p++ = static_cast<char>(0x80 | (n & 0x7f));
    n >>= 7;
  }
  *p++ = static_cast<char>(n);
  return p;
}

// Reads the length at p into *n and returns the byte after it.
inline const char* getLength(const char* p, size_t* n) {
  size_t v = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(*p++);
    v |= static_cast<size_t>(b & 0x7f) << shift;
    if (b < 0x80) break;
  }
  *n = v;
  return p;
}

}  // namespace omrel::json::detail
