// The validating scanner under the JSON reader and writer (not part of the
// JSON interface). A Scanner walks a text once, without recursion: nesting is
// tracked with a depth counter and a bit per level, so hostile nesting costs
// no stack. It is parameterised by a sink that sees the white space it skips
// and the string bytes that need escaping, which is how the writer compacts a
// raw value during the same pass that validates it. A Scanner belongs to the
// thread that made it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "error.h"
#include "json.h"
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

// Appends the unescaped text of a string's content (the bytes between its
// quotes, valid JSON): each byte that is not part of valid UTF-8 and each
// unpaired surrogate escape becomes U+FFFD.
void unescape(std::string_view content, std::string& out);

inline bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// A sink that wants nothing: validation only.
struct NoSink {
  static constexpr bool compacting = false;
  void skip(const char*, const char*) {}
  void escape(const char*, size_t, std::string_view) {}
};

// Hands out the text as runs between the skipped white space and the escaped
// characters, appending them to out.
class CompactSink {
 public:
  static constexpr bool compacting = true;
  CompactSink(std::string& out, const char* from) : out_(out), from_(from) {}
  void skip(const char* begin, const char* end) {
    out_.append(from_, static_cast<size_t>(begin - from_));
    from_ = end;
  }
  void escape(const char* at, size_t len, std::string_view replacement) {
    out_.append(from_, static_cast<size_t>(at - from_));
    out_.append(replacement);
    from_ = at + len;
  }
  void finish(const char* end) { out_.append(from_, static_cast<size_t>(end - from_)); }

 private:
  std::string& out_;
  const char* from_;
};

class Scanner {
 public:
  Scanner(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  const char* pos() const { return p_; }
  const char* end() const { return end_; }
  bool atEnd() const { return p_ == end_; }
  char peek() const { return *p_; }
  void advance() { ++p_; }
  Fault fault() const { return fault_; }
  Error error() const { return faultError(fault_, static_cast<size_t>(faultAt_ - begin_)); }

  bool fail(Fault f) {
    fault_ = f;
    faultAt_ = p_;
    return false;
  }

  // Fails with byteOrderMark when the text starts with one.
  bool noByteOrderMark() {
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xef\xbb\xbf", 3) == 0) return fail(Fault::byteOrderMark);
    return true;
  }

  template <class Sink>
  void skipSpace(Sink& sink) {
    if (p_ == end_ || !isSpace(*p_)) return;
    const char* start = p_;
    ++p_;
    for (;;) {
      if (end_ - p_ >= static_cast<ptrdiff_t>(bytescan::blockSize)) {
        const uint32_t m = bytescan::nonWhitespace(p_);
        if (m == 0) {
          p_ += bytescan::blockSize;
          continue;
        }
        p_ += std::countr_zero(m);
        break;
      }
      while (p_ != end_ && isSpace(*p_)) ++p_;
      break;
    }
    sink.skip(start, p_);
  }

  // Checks that only white space is left.
  template <class Sink>
  bool finish(Sink& sink) {
    skipSpace(sink);
    return p_ == end_ || fail(Fault::trailingData);
  }

  // Scans a string at the opening quote, leaving pos() after the closing one.
  // *escaped tells whether it holds a backslash escape.
  template <class Sink>
  bool string(Sink& sink, bool* escaped);

  // Scans one value at pos() (white space before it already skipped), with
  // at most depthLimit nested arrays and objects.
  template <class Sink>
  bool value(Sink& sink, int depthLimit);

 private:
  bool number();
  bool literal(const char* word, size_t len) {
    if (static_cast<size_t>(end_ - p_) < len) {
      // Point at the first byte that differs, or at the end.
      while (p_ != end_ && *p_ == *word) ++p_, ++word;
      return fail(p_ == end_ ? Fault::unexpectedEnd : Fault::unexpectedByte);
    }
    for (size_t i = 0; i < len; ++i) {
      if (p_[i] != word[i]) {
        p_ += i;
        return fail(Fault::unexpectedByte);
      }
    }
    p_ += len;
    return true;
  }
  bool escape();

  const char* begin_;
  const char* p_;
  const char* end_;
  Fault fault_ = Fault::none;
  const char* faultAt_ = nullptr;
};

inline bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// At a backslash inside a string: checks the escape and steps over it.
inline bool Scanner::escape() {
  ++p_;
  if (p_ == end_) return fail(Fault::unexpectedEnd);
  switch (*p_) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      ++p_;
      return true;
    case 'u':
      ++p_;
      for (int i = 0; i < 4; ++i, ++p_) {
        if (p_ == end_) return fail(Fault::unexpectedEnd);
        if (!isHex(*p_)) return fail(Fault::unexpectedByte);
      }
      return true;
    default:
      return fail(Fault::unexpectedByte);
  }
}

template <class Sink>
bool Scanner::string(Sink& sink, bool* escaped) {
  ++p_;  // the opening quote
  bool sawEscape = false;
  for (;;) {
    // Find the next byte that ends the plain run.
    for (;;) {
      if (end_ - p_ >= static_cast<ptrdiff_t>(bytescan::blockSize)) {
        const uint32_t m = Sink::compacting ? bytescan::compactStringStops(p_)
                                            : bytescan::stringStops(p_);
        if (m == 0) {
          p_ += bytescan::blockSize;
          continue;
        }
        p_ += std::countr_zero(m);
        break;
      }
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (Sink::compacting && (c == '<' || c == '>' || c == '&' || c == 0xe2)) break;
        ++p_;
      }
      break;
    }
    if (p_ == end_) return fail(Fault::unexpectedEnd);
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      *escaped = sawEscape;
      return true;
    }
    if (c == '\\') {
      sawEscape = true;
      if (!escape()) return false;
      continue;
    }
    if (c < 0x20) return fail(Fault::unexpectedByte);
    if constexpr (Sink::compacting) {
      switch (c) {
        case '<':
          sink.escape(p_, 1, "\\u003c");
          ++p_;
          continue;
        case '>':
          sink.escape(p_, 1, "\\u003e");
          ++p_;
          continue;
        case '&':
          sink.escape(p_, 1, "\\u0026");
          ++p_;
          continue;
        default:  // 0xe2
          if (end_ - p_ >= 3 && p_[1] == '\x80' && (p_[2] == '\xa8' || p_[2] == '\xa9')) {
            sink.escape(p_, 3, p_[2] == '\xa8' ? "\\u2028" : "\\u2029");
            p_ += 3;
          } else {
            ++p_;
          }
          continue;
      }
    }
  }
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?; what follows is
// checked by the caller.
inline bool Scanner::number() {
  if (*p_ == '-') ++p_;
  if (p_ == end_) return fail(Fault::unexpectedEnd);
  if (*p_ == '0') {
    ++p_;
  } else if (isDigit(*p_)) {
    while (p_ != end_ && isDigit(*p_)) ++p_;
  } else {
    return fail(Fault::unexpectedByte);
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_) return fail(Fault::unexpectedEnd);
    if (!isDigit(*p_)) return fail(Fault::unexpectedByte);
    while (p_ != end_ && isDigit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail(Fault::unexpectedEnd);
    if (!isDigit(*p_)) return fail(Fault::unexpectedByte);
    while (p_ != end_ && isDigit(*p_)) ++p_;
  }
  return true;
}

template <class Sink>
bool Scanner::value(Sink& sink, int depthLimit) {
  // Bit d says whether level d + 1 is an object (set) or an array.
  uint64_t objects[(maxDepth + 63) / 64];
  int depth = 0;
  bool escaped = false;
  auto inObject = [&] { return (objects[(depth - 1) / 64] >> ((depth - 1) % 64)) & 1; };
  auto open = [&](bool isObject) {
    const uint64_t bit = uint64_t{1} << (depth % 64);
    if (isObject) {
      objects[depth / 64] |= bit;
    } else {
      objects[depth / 64] &= ~bit;
    }
    ++depth;
  };

value:
  if (p_ == end_) return fail(Fault::unexpectedEnd);
  switch (*p_) {
    case '{':
      if (depth == depthLimit) return fail(Fault::tooDeep);
      open(true);
      ++p_;
      skipSpace(sink);
      if (p_ != end_ && *p_ == '}') {
        ++p_;
        --depth;
        goto after;
      }
      goto member;
    case '[':
      if (depth == depthLimit) return fail(Fault::tooDeep);
      open(false);
      ++p_;
      skipSpace(sink);
      if (p_ != end_ && *p_ == ']') {
        ++p_;
        --depth;
        goto after;
      }
      goto value;
    case '"':
      if (!string(sink, &escaped)) return false;
      goto after;
    case 't':
      if (!literal("true", 4)) return false;
      goto after;
    case 'f':
      if (!literal("false", 5)) return false;
      goto after;
    case 'n':
      if (!literal("null", 4)) return false;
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
      if (!number()) return false;
      goto after;
    default:
      return fail(Fault::unexpectedByte);
  }

member:  // a member name is due (white space before it skipped)
  if (p_ == end_) return fail(Fault::unexpectedEnd);
  if (*p_ != '"') return fail(Fault::unexpectedByte);
  if (!string(sink, &escaped)) return false;
  skipSpace(sink);
  if (p_ == end_) return fail(Fault::unexpectedEnd);
  if (*p_ != ':') return fail(Fault::unexpectedByte);
  ++p_;
  skipSpace(sink);
  goto value;

after:  // a value has ended
  if (depth == 0) return true;
  skipSpace(sink);
  if (p_ == end_) return fail(Fault::unexpectedEnd);
  if (*p_ == ',') {
    ++p_;
    skipSpace(sink);
    if (inObject()) goto member;
    goto value;
  }
  if (*p_ == (inObject() ? '}' : ']')) {
    ++p_;
    --depth;
    goto after;
  }
  return fail(Fault::unexpectedByte);
}

}  // namespace omrel::json::detail
