#include "base/quote.h"

#include <cstdint>

#include "base/utf8.h"

namespace omrel {
namespace {

const char kHex[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xf];
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto [n, cp] = utf8::decode(s.data() + i, s.data() + s.size());
    if (n == 0) {
      appendHexByte(out, static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7f) {
          appendHexByte(out, static_cast<unsigned char>(cp));
        } else if (cp >= 0x80 && cp < 0xa0) {
          // C1 control characters are not printable either.
          out += "\\u00";
          out += kHex[cp >> 4];
          out += kHex[cp & 0xf];
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace omrel
