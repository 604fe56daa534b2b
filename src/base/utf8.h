// UTF-8, the one rule for the whole program: decoding one sequence (overlong
// forms, surrogates and code points above U+10FFFF are not valid, so each
// byte of them counts as a byte on its own), validating a text and encoding
// one code point. Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace omrel::utf8 {

// The encoding of U+FFFD, what an invalid byte or an unpaired surrogate becomes.
inline constexpr char replacement[] = "\xef\xbf\xbd";

// One decoded sequence: its length in bytes (0 when the bytes do not start a
// valid one) and its code point.
struct Decoded {
  size_t length = 0;
  uint32_t codePoint = 0;
};

// Decodes the sequence that starts at p (p < end).
inline Decoded decode(const char* p, const char* end) {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  const size_t avail = static_cast<size_t>(end - p);
  const unsigned char b0 = s[0];
  if (b0 < 0x80) return {1, b0};
  // The second byte's range excludes the overlong forms, the surrogates and
  // what lies above U+10FFFF; the others are plain continuation bytes.
  auto cont = [&](size_t i, unsigned char lo, unsigned char hi) {
    return i < avail && s[i] >= lo && s[i] <= hi;
  };
  auto low6 = [&](size_t i) { return static_cast<uint32_t>(s[i] & 0x3f); };
  if (b0 < 0xc2) return {};
  if (b0 <= 0xdf) {
    if (!cont(1, 0x80, 0xbf)) return {};
    return {2, (b0 & 0x1fu) << 6 | low6(1)};
  }
  if (b0 <= 0xef) {
    const unsigned char lo = b0 == 0xe0 ? 0xa0 : 0x80;
    const unsigned char hi = b0 == 0xed ? 0x9f : 0xbf;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xbf)) return {};
    return {3, (b0 & 0x0fu) << 12 | low6(1) << 6 | low6(2)};
  }
  if (b0 <= 0xf4) {
    const unsigned char lo = b0 == 0xf0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xf4 ? 0x8f : 0xbf;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xbf) || !cont(3, 0x80, 0xbf)) return {};
    return {4, (b0 & 0x07u) << 18 | low6(1) << 12 | low6(2) << 6 | low6(3)};
  }
  return {};
}

// Length of the valid sequence that starts at p (p < end), or 0 when the byte
// at p does not start one.
inline size_t sequenceLength(const char* p, const char* end) { return decode(p, end).length; }

// True when s is valid UTF-8 throughout.
inline bool valid(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p != end) {
    const size_t n = sequenceLength(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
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
    const char b[] = {
        static_cast<char>(0xf0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3f)),
        static_cast<char>(0x80 | ((cp >> 6) & 0x3f)), static_cast<char>(0x80 | (cp & 0x3f))};
    out.append(b, 4);
  }
}

}  // namespace omrel::utf8
