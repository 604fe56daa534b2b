// UTF-8 helpers for the JSON reader and writer: the length of a valid
// sequence (overlong forms, surrogates and code points above U+10FFFF are not
// valid, so each byte of them counts as a byte on its own) and encoding one
// code point. Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace omrel::utf8 {

// The encoding of U+FFFD, what an invalid byte or an unpaired surrogate becomes.
inline constexpr char replacement[] = "\xef\xbf\xbd";

// Length of the valid sequence that starts at p (p < end), or 0 when the byte
// at p does not start one.
inline size_t sequenceLength(const char* p, const char* end) {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  const size_t avail = static_cast<size_t>(end - p);
  const unsigned char b0 = s[0];
  if (b0 < 0x80) return 1;
  auto cont = [&](size_t i, unsigned char lo, unsigned char hi) {
    return i < avail && s[i] >= lo && s[i] <= hi;
  };
  if (b0 < 0xc2) return 0;
  if (b0 <= 0xdf) return cont(1, 0x80, 0xbf) ? 2 : 0;
  if (b0 <= 0xef) {
    const unsigned char lo = b0 == 0xe0 ? 0xa0 : 0x80;
    const unsigned char hi = b0 == 0xed ? 0x9f : 0xbf;
    return cont(1, lo, hi) && cont(2, 0x80, 0xbf) ? 3 : 0;
  }
  if (b0 <= 0xf4) {
    const unsigned char lo = b0 == 0xf0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xf4 ? 0x8f : 0xbf;
    return cont(1, lo, hi) && cont(2, 0x80, 0xbf) && cont(3, 0x80, 0xbf) ? 4 : 0;
  }
  return 0;
}

// Appends the encoding of code point cp (at most U+10FFFF, not a surrogate).
inline void append(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    const char b[] = {static_cast<char>(0xc0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3f))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[] = {static_cast<char>(0xe0 | (cp >> 12)),
                      static_cast<char>(0x80 | ((cp >> 6) & 0x3f)),
                      static_cast<char>(0x80 | (cp & 0x3f))};
    out.append(b, 3);
  } else {
    const char b[] = {static_cast<char>(0xf0 | (cp >> 18)),
                      static_cast<char>(0x80 | ((cp >> 12) & 0x3f)),
                      static_cast<char>(0x80 | ((cp >> 6) & 0x3f)),
                      static_cast<char>(0x80 | (cp & 0x3f))};
    out.append(b, 4);
  }
}

}  // namespace omrel::utf8
