// Byte-class scanning over 16-byte blocks, the hot loops of the JSON reader
// and writer. Each function reads exactly 16 bytes at p (the caller makes sure
// they exist) and returns a mask whose bit i is set when p[i] belongs to the
// class the function names. bytescan::scalar holds portable versions for every
// target; where the compiler targets SSE2 (every x86-64), bytescan::sse2 holds
// vector versions of the same functions, and the unqualified names pick the
// fastest available. Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define OMREL_BYTESCAN_SSE2 1
#endif

namespace omrel::bytescan {

inline constexpr size_t blockSize = 16;

// The four classes that compacting a valid JSON value needs, in one pass.
struct CompactClasses {
  uint32_t quote;      // '"'
  uint32_t backslash;  // '\\'
  uint32_t space;      // 0x20 and below: white space, in a valid text
  uint32_t escapable;  // '<', '>', '&' and 0xE2 (which starts U+2028 and U+2029)
};

namespace scalar {

template <class Pred>
inline uint32_t maskOf(const char* p, Pred pred) {
  uint32_t m = 0;
  for (size_t i = 0; i < blockSize; ++i) {
    if (pred(static_cast<unsigned char>(p[i]))) m |= uint32_t{1} << i;
  }
  return m;
}

// '"', '\\' and bytes below 0x20: where a string's content stops being plain.
inline uint32_t stringStops(const char* p) {
  return maskOf(p, [](unsigned char c) { return c == '"' || c == '\\' || c < 0x20; });
}

// stringStops plus '<', '>', '&' and every byte from 0x80 up.
inline uint32_t writeStringStops(const char* p) {
  return maskOf(p, [](unsigned char c) {
    return c == '"' || c == '\\' || c < 0x20 || c == '<' || c == '>' || c == '&' || c >= 0x80;
  });
}

// '\\' and every byte from 0x80 up.
inline uint32_t backslashOrHigh(const char* p) {
  return maskOf(p, [](unsigned char c) { return c == '\\' || c >= 0x80; });
}

// Bytes other than space, tab, carriage return and line feed.
inline uint32_t nonWhitespace(const char* p) {
  return maskOf(p, [](unsigned char c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n'; });
}

inline CompactClasses compactClasses(const char* p) {
  return {
      maskOf(p, [](unsigned char c) { return c == '"'; }),
      maskOf(p, [](unsigned char c) { return c == '\\'; }),
      maskOf(p, [](unsigned char c) { return c <= 0x20; }),
      maskOf(p, [](unsigned char c) { return c == '<' || c == '>' || c == '&' || c == 0xe2; }),
  };
}

}  // namespace scalar

#if defined(OMREL_BYTESCAN_SSE2)
namespace sse2 {

inline __m128i load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i equal(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }
// Bytes 0x00..0x1f: the unsigned maximum with 0x1f is 0x1f only for those.
inline __m128i control(__m128i v) {
  const __m128i limit = _mm_set1_epi8(0x1f);
  return _mm_cmpeq_epi8(_mm_max_epu8(v, limit), limit);
}
inline uint32_t bits(__m128i m) { return static_cast<uint32_t>(_mm_movemask_epi8(m)); }

inline uint32_t stringStops(const char* p) {
  const __m128i v = load(p);
  return bits(_mm_or_si128(_mm_or_si128(equal(v, '"'), equal(v, '\\')), control(v)));
}

inline uint32_t writeStringStops(const char* p) {
  const __m128i v = load(p);
  const __m128i a = _mm_or_si128(_mm_or_si128(equal(v, '"'), equal(v, '\\')), control(v));
  const __m128i b = _mm_or_si128(_mm_or_si128(equal(v, '<'), equal(v, '>')), equal(v, '&'));
  // The sign bit is the 0x80-and-up class itself.
  return bits(_mm_or_si128(_mm_or_si128(a, b), v));
}

inline uint32_t backslashOrHigh(const char* p) {
  const __m128i v = load(p);
  return bits(_mm_or_si128(equal(v, '\\'), v));
}

inline uint32_t nonWhitespace(const char* p) {
  const __m128i v = load(p);
  const __m128i ws = _mm_or_si128(_mm_or_si128(equal(v, ' '), equal(v, '\t')),
                                  _mm_or_si128(equal(v, '\r'), equal(v, '\n')));
  return ~bits(ws) & 0xffffu;
}

inline CompactClasses compactClasses(const char* p) {
  const __m128i v = load(p);
  const __m128i space = _mm_set1_epi8(0x20);
  // '<' (0x3c) and '>' (0x3e) are the two bytes that give 0x3e with bit 1 set.
  const __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(2)), _mm_set1_epi8(0x3e));
  return {
      bits(equal(v, '"')),
      bits(equal(v, '\\')),
      bits(_mm_cmpeq_epi8(_mm_max_epu8(v, space), space)),
      bits(_mm_or_si128(_mm_or_si128(angle, equal(v, '&')), equal(v, static_cast<char>(0xe2)))),
  };
}

}  // namespace sse2
namespace best = sse2;
#else
namespace best = scalar;
#endif

inline uint32_t stringStops(const char* p) { return best::stringStops(p); }
inline uint32_t writeStringStops(const char* p) { return best::writeStringStops(p); }
inline uint32_t backslashOrHigh(const char* p) { return best::backslashOrHigh(p); }
inline uint32_t nonWhitespace(const char* p) { return best::nonWhitespace(p); }
inline CompactClasses compactClasses(const char* p) { return best::compactClasses(p); }

}  // namespace omrel::bytescan
