#include "base/log_text.h"

#include <cstdint>
#include <cstring>

#include "base/utf8.h"

namespace omrel {
namespace {

constexpr std::string_view kPrefix = "omrel-bridge: ";
constexpr char kHex[] = "0123456789abcdef";

uint32_t decode(const char* p, size_t n) {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  switch (n) {
    case 1:
      return s[0];
    case 2:
      return (uint32_t{s[0]} & 0x1f) << 6 | (s[1] & 0x3f);
    case 3:
      return (uint32_t{s[0]} & 0x0f) << 12 | (uint32_t{s[1]} & 0x3f) << 6 | (s[2] & 0x3f);
    default:
      return (uint32_t{s[0]} & 0x07) << 18 | (uint32_t{s[1]} & 0x3f) << 12 |
             (uint32_t{s[2]} & 0x3f) << 6 | (s[3] & 0x3f);
  }
}

// Characters that show nothing or move the text around: C1 controls, the
// soft hyphen, the line and paragraph separators, zero-width and
// bidirectional marks, embeddings, overrides and isolates, invisible
// operators, the byte-order mark and the interlinear annotation marks.
bool invisible(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0xad || cp == 0x61c || cp == 0x180e ||
         (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) ||
         (cp >= 0x2060 && cp <= 0x206f) || cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb);
}

// One character of text as it is written: its own bytes or an escape.
struct Unit {
  char bytes[6];
  size_t size;
  size_t consumed;  // bytes of the text it stands for
};

Unit nextUnit(const char* p, const char* end) {
  Unit u{};
  const auto c = static_cast<unsigned char>(*p);
  auto hexByte = [&](unsigned char b) {
    u.bytes[0] = '\\';
    u.bytes[1] = 'x';
    u.bytes[2] = kHex[b >> 4];
    u.bytes[3] = kHex[b & 0xf];
    u.size = 4;
  };
  if (c < 0x20 || c == 0x7f) {
    u.consumed = 1;
    // \a \b \t \n \v \f \r are the bytes 7 to 13.
    if (c >= '\a' && c <= '\r') {
      u.bytes[0] = '\\';
      u.bytes[1] = "abtnvfr"[c - '\a'];
      u.size = 2;
    } else {
      hexByte(c);
    }
    return u;
  }
  const size_t n = utf8::sequenceLength(p, end);
  if (n == 0) {
    u.consumed = 1;
    hexByte(c);
    return u;
  }
  u.consumed = n;
  const uint32_t cp = decode(p, n);
  if (n > 1 && invisible(cp)) {
    u.bytes[0] = '\\';
    u.bytes[1] = 'u';
    for (int i = 0; i < 4; ++i) u.bytes[2 + i] = kHex[(cp >> (12 - 4 * i)) & 0xf];
    u.size = 6;
    return u;
  }
  std::memcpy(u.bytes, p, n);
  u.size = n;
  return u;
}

}  // namespace

size_t formatLogLine(std::string_view text, std::span<char, logLineBytes> line) {
  std::memcpy(line.data(), kPrefix.data(), kPrefix.size());
  // Room for the text, the line feed kept aside; "..." must fit after a cut.
  const size_t room = logLineBytes - kPrefix.size() - 1;
  char* const begin = line.data() + kPrefix.size();
  size_t used = 0;
  size_t cutAt = 0;  // the last unit boundary that leaves room for "..."
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    const Unit u = nextUnit(p, end);
    if (used + u.size > room) {
      std::memcpy(begin + cutAt, "...", 3);
      used = cutAt + 3;
      break;
    }
    std::memcpy(begin + used, u.bytes, u.size);
    used += u.size;
    if (used + 3 <= room) cutAt = used;
    p += u.consumed;
  }
  begin[used] = '\n';
  return kPrefix.size() + used + 1;
}

std::string escapeLogText(std::string_view text) {
  std::string out;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    const Unit u = nextUnit(p, end);
    out.append(u.bytes, u.size);
    p += u.consumed;
  }
  return out;
}

}  // namespace omrel
