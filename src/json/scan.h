// The validating scanner under the JSON reader and writer, and the compactor
// the writer runs over text the scanner has accepted (not part of the JSON
// interface). A Scanner walks a text once, without recursion: nesting is
// tracked with a depth counter and a bit per level, so hostile nesting costs
// no stack. A Scanner belongs to the thread that made it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/bytebuf.h"
#include "base/error.h"
#include "json/json.h"
#include "platform/bytescan.h"

namespace omrel::json::detail {

enum class Fault : uint8_t {
  none,
  emptyInput,      // nothing but white space, or nothing at all
  unexpectedEnd,   // the text ends inside a value
  unexpectedByte,  // a byte that no JSON value may have there
  trailingData,    // something after the value
  byteOrderMark,   // a UTF-8 byte-order mark before the value
  tooDeep,         // more than maxDepth nested arrays and objects
};

// The error for fault at byte offset (an errSyntax or errTooDeep).
Error faultError(Fault fault, size_t offset);

// Appends valid (one complete JSON value, nothing around it) in compact form:
// white space outside strings removed, <, >, &, U+2028 and U+2029 escaped,
// every other byte copied.
// out is std::string or ByteBuffer. It takes room for compactSlack bytes past
// the value (the copy runs in whole blocks), given back before it returns: a
// caller that reserves room for a message reserves that much more, or the
// first value makes out grow again.
inline constexpr size_t compactSlack = 64;
void compactValid(std::string_view valid, std::string& out);
void compactValid(std::string_view valid, ByteBuffer& out);

// writeString into a ByteBuffer.
void writeString(std::string_view s, ByteBuffer& out);

// Makes out's size n for bytes about to be written: a ByteBuffer leaves them
// unfilled, a std::string can only fill them.
inline void resizeForOverwrite(std::string& out, size_t n) { out.resize(n); }
inline void resizeForOverwrite(ByteBuffer& out, size_t n) { out.resizeForOverwrite(n); }

// Appends the unescaped text of a string's content (the bytes between its
// quotes, valid JSON): each byte that is not part of valid UTF-8 and each
// unpaired surrogate escape becomes U+FFFD.
void unescape(std::string_view content, std::string& out);

// JSON white space: space, tab, line feed, carriage return.
inline bool isSpace(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= ' ' && ((uint64_t{1} << u) &
                      ((uint64_t{1} << ' ') | (1u << '\t') | (1u << '\n') | (1u << '\r'))) != 0;
}
inline bool isDigit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }
inline bool isHex(char c) {
  return isDigit(c) || static_cast<unsigned char>((c | 0x20) - 'a') <= 'f' - 'a';
}

class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  const char* pos() const { return p_; }
  const char* end() const { return end_; }
  bool atEnd() const { return p_ == end_; }
  char peek() const { return *p_; }
  void advance() { ++p_; }
  Fault fault() const { return fault_; }
  Error error() const { return faultError(fault_, static_cast<size_t>(faultAt_ - begin_)); }

  bool fail(Fault f) { return failAt(f, p_); }

  // Fails with byteOrderMark when the text starts with one.
  bool noByteOrderMark() {
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xef\xbb\xbf", 3) == 0)
      return fail(Fault::byteOrderMark);
    return true;
  }

  void skipSpace() { p_ = skipSpaceAt(p_); }

  // Checks that only white space is left.
  bool finish() {
    skipSpace();
    return p_ == end_ || fail(Fault::trailingData);
  }

  // Scans a string at the opening quote, leaving pos() after the closing one.
  // *escaped tells whether it holds a backslash escape.
  bool string(bool* escaped) {
    const char* p = p_;
    const bool ok = scanString(p, escaped);
    if (ok) p_ = p;
    return ok;
  }

  // Scans one value at pos() (white space before it already skipped), with
  // at most depthLimit nested arrays and objects.
  bool value(int depthLimit);

 private:
  bool failAt(Fault f, const char* at) {
    p_ = at;
    fault_ = f;
    faultAt_ = at;
    return false;
  }

  const char* skipSpaceAt(const char* p) {
    if (p == end_ || !isSpace(*p)) return p;
    ++p;
    // A single space (after a colon) is the commonest run.
    if (p != end_ && !isSpace(*p)) return p;
    for (;;) {
      if (end_ - p < static_cast<ptrdiff_t>(bytescan::blockSize)) {
        while (p != end_ && isSpace(*p)) ++p;
        break;
      }
      const uint32_t m = bytescan::nonWhitespace(p);
      if (m != 0) {
        p += std::countr_zero(m);
        break;
      }
      p += bytescan::blockSize;
    }
    return p;
  }

  bool scanString(const char*& p, bool* escaped);
  bool scanEscape(const char*& p);
  bool scanNumber(const char*& p);
  bool scanLiteral(const char*& p, const char* word, size_t len) {
    if (static_cast<size_t>(end_ - p) >= len && std::memcmp(p, word, len) == 0) {
      p += len;
      return true;
    }
    // Point at the first byte that differs, or at the end.
    const char* q = p;
    while (q != end_ && *q == *word) ++q, ++word;
    return failAt(q == end_ ? Fault::unexpectedEnd : Fault::unexpectedByte, q);
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  Fault fault_ = Fault::none;
  const char* faultAt_ = nullptr;
};

// At a backslash inside a string: checks the escape and steps over it.
inline bool Scanner::scanEscape(const char*& p) {
  const char* q = p + 1;
  if (q == end_) return failAt(Fault::unexpectedEnd, q);
  switch (*q) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      p = q + 1;
      return true;
    case 'u':
      ++q;
      for (int i = 0; i < 4; ++i, ++q) {
        if (q == end_) return failAt(Fault::unexpectedEnd, q);
        if (!isHex(*q)) return failAt(Fault::unexpectedByte, q);
      }
      p = q;
      return true;
    default:
      return failAt(Fault::unexpectedByte, q);
  }
}

[[gnu::always_inline]] inline bool Scanner::scanString(const char*& p, bool* escaped) {
  ++p;  // the opening quote
  bool sawEscape = false;
  for (;;) {
    // Find the next byte that ends the plain run.
    for (;;) {
      if (end_ - p < static_cast<ptrdiff_t>(bytescan::blockSize)) {
        while (p != end_) {
          const auto c = static_cast<unsigned char>(*p);
          if (c == '"' || c == '\\' || c < 0x20) break;
          ++p;
        }
        break;
      }
      const uint32_t m = bytescan::stringStops(p);
      if (m != 0) {
        p += std::countr_zero(m);
        break;
      }
      p += bytescan::blockSize;
    }
    if (p == end_) return failAt(Fault::unexpectedEnd, p);
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      ++p;
      *escaped = sawEscape;
      return true;
    }
    if (c == '\\') {
      sawEscape = true;
      if (!scanEscape(p)) return false;
      continue;
    }
    return failAt(Fault::unexpectedByte, p);  // a control character
  }
}

// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?; what follows is
// checked by the caller.
inline bool Scanner::scanNumber(const char*& p) {
  const char* q = p;
  if (*q == '-') ++q;
  if (q == end_) return failAt(Fault::unexpectedEnd, q);
  if (*q == '0') {
    ++q;
  } else if (isDigit(*q)) {
    ++q;
    while (q != end_ && isDigit(*q)) ++q;
  } else {
    return failAt(Fault::unexpectedByte, q);
  }
  if (q != end_ && *q == '.') {
    ++q;
    if (q == end_) return failAt(Fault::unexpectedEnd, q);
    if (!isDigit(*q)) return failAt(Fault::unexpectedByte, q);
    while (q != end_ && isDigit(*q)) ++q;
  }
  if (q != end_ && (*q | 0x20) == 'e') {
    ++q;
    if (q != end_ && (*q == '+' || *q == '-')) ++q;
    if (q == end_) return failAt(Fault::unexpectedEnd, q);
    if (!isDigit(*q)) return failAt(Fault::unexpectedByte, q);
    while (q != end_ && isDigit(*q)) ++q;
  }
  p = q;
  return true;
}

inline bool Scanner::value(int depthLimit) {
  // Bit d says whether level d + 1 is an object (set) or an array.
  uint64_t objects[(maxDepth + 63) / 64];
  unsigned depth = 0;
  const auto limit = static_cast<unsigned>(depthLimit);
  bool escaped = false;
  const char* p = p_;
  bool inObject = false;  // the innermost open level is an object
  auto open = [&](bool isObject) {
    const uint64_t bit = uint64_t{1} << (depth % 64);
    objects[depth / 64] = isObject ? objects[depth / 64] | bit : objects[depth / 64] & ~bit;
    ++depth;
    inObject = isObject;
  };
  auto close = [&] {
    --depth;
    inObject = depth > 0 && ((objects[(depth - 1) / 64] >> ((depth - 1) % 64)) & 1) != 0;
  };

value:  // a value is due (white space before it skipped)
  if (p == end_) return failAt(Fault::unexpectedEnd, p);
  switch (*p) {
    case '"':
      if (!scanString(p, &escaped)) return false;
      goto after;
    case '{':
      if (depth == limit) return failAt(Fault::tooDeep, p);
      open(true);
      p = skipSpaceAt(p + 1);
      if (p != end_ && *p == '}') {
        ++p;
        close();
        goto after;
      }
      goto member;
    case '[':
      if (depth == limit) return failAt(Fault::tooDeep, p);
      open(false);
      p = skipSpaceAt(p + 1);
      if (p != end_ && *p == ']') {
        ++p;
        close();
        goto after;
      }
      goto value;
    case 't':
      if (!scanLiteral(p, "true", 4)) return false;
      goto after;
    case 'f':
      if (!scanLiteral(p, "false", 5)) return false;
      goto after;
    case 'n':
      if (!scanLiteral(p, "null", 4)) return false;
      goto after;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      if (!scanNumber(p)) return false;
      goto after;
    default:
      return failAt(Fault::unexpectedByte, p);
  }

member:  // a member name is due (white space before it skipped)
  if (p == end_) return failAt(Fault::unexpectedEnd, p);
  if (*p != '"') return failAt(Fault::unexpectedByte, p);
  if (!scanString(p, &escaped)) return false;
  p = skipSpaceAt(p);
  if (p == end_) return failAt(Fault::unexpectedEnd, p);
  if (*p != ':') return failAt(Fault::unexpectedByte, p);
  p = skipSpaceAt(p + 1);
  goto value;

after:  // a value has ended
  if (depth == 0) {
    p_ = p;
    return true;
  }
  p = skipSpaceAt(p);
  if (p == end_) return failAt(Fault::unexpectedEnd, p);
  if (*p == ',') {
    p = skipSpaceAt(p + 1);
    if (inObject) goto member;
    goto value;
  }
  if (*p == (inObject ? '}' : ']')) {
    ++p;
    close();
    goto after;
  }
  return failAt(Fault::unexpectedByte, p);
}

}  // namespace omrel::json::detail
