// JSON strings: unescaping what the reader takes and escaping what the writer
// gives. Both copy plain runs whole and look closer only at the bytes the
// block scan stops at.
#include <bit>
#include <string>

#include "base/escape.h"
#include "base/utf8.h"
#include "json/json.h"
#include "json/scan.h"
#include "platform/bytescan.h"

namespace omrel::json {

namespace {

uint32_t hexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
  return static_cast<uint32_t>(c - 'A' + 10);
}

uint32_t hex4(const char* p) {
  return hexValue(p[0]) << 12 | hexValue(p[1]) << 8 | hexValue(p[2]) << 4 | hexValue(p[3]);
}

// The first byte at or after p for which stops() sets a bit, or end.
template <uint32_t (*stops)(const char*), class Slow>
const char* findStop(const char* p, const char* end, Slow isStop) {
  while (end - p >= static_cast<ptrdiff_t>(bytescan::blockSize)) {
    const uint32_t m = stops(p);
    if (m != 0) return p + std::countr_zero(m);
    p += bytescan::blockSize;
  }
  while (p != end && !isStop(static_cast<unsigned char>(*p))) ++p;
  return p;
}

bool isSurrogate(uint32_t cp) { return cp >= 0xd800 && cp <= 0xdfff; }
bool isHighSurrogate(uint32_t cp) { return cp >= 0xd800 && cp <= 0xdbff; }
bool isLowSurrogate(uint32_t cp) { return cp >= 0xdc00 && cp <= 0xdfff; }

}  // namespace

namespace detail {

void unescape(std::string_view content, std::string& out) {
  const char* p = content.data();
  const char* const end = p + content.size();
  const char* run = p;  // start of the bytes to copy as they are
  for (;;) {
    p = findStop<bytescan::backslashOrHigh>(p, end,
                                            [](unsigned char c) { return c == '\\' || c >= 0x80; });
    if (p == end) break;
    if (*p != '\\') {
      const size_t n = utf8::sequenceLength(p, end);
      if (n != 0) {  // valid UTF-8 stays in the run
        p += n;
        continue;
      }
      out.append(run, static_cast<size_t>(p - run));
      out += utf8::replacement;
      run = ++p;
      continue;
    }
    out.append(run, static_cast<size_t>(p - run));
    const char e = p[1];
    p += 2;
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t cp = hex4(p);
        p += 4;
        if (isHighSurrogate(cp) && end - p >= 6 && p[0] == '\\' && p[1] == 'u' &&
            isLowSurrogate(hex4(p + 2))) {
          cp = 0x10000 + ((cp - 0xd800) << 10) + (hex4(p + 2) - 0xdc00);
          p += 6;
        } else if (isSurrogate(cp)) {
          cp = 0xfffd;
        }
        utf8::append(cp, out);
        break;
      }
      default:  // '"', '\\' and '/' stand for themselves
        out += e;
    }
    run = p;
  }
  out.append(run, static_cast<size_t>(end - run));
}

}  // namespace detail

namespace {

// Out is std::string or ByteBuffer.
template <class Out>
void appendString(std::string_view s, Out& out) {
  const char* p = s.data();
  const char* const end = p + s.size();
  out += '"';
  const char* run = p;
  for (;;) {
    p = findStop<bytescan::writeStringStops>(p, end, [](unsigned char c) {
      return c == '"' || c == '\\' || c < 0x20 || c == '<' || c == '>' || c == '&' || c >= 0x80;
    });
    if (p == end) break;
    const escape::Unit u = escape::next(p, end, escape::jsonString);
    if (!u.escaped) {  // valid UTF-8 stays in the run
      p += u.consumed;
      continue;
    }
    out.append(run, static_cast<size_t>(p - run));
    out.append(u.bytes, u.size);
    p += u.consumed;
    run = p;
  }
  out.append(run, static_cast<size_t>(end - run));
  out += '"';
}

}  // namespace

void writeString(std::string_view s, std::string& out) { appendString(s, out); }

namespace detail {
void writeString(std::string_view s, ByteBuffer& out) { appendString(s, out); }
}  // namespace detail

}  // namespace omrel::json
