// The one escaper for text the bridge writes out: "%q" in messages (quote),
// log lines (log_text) and JSON strings (the JSON writer). next() decides how
// one character is written under a Style: as its own bytes or as an escape.
// The three styles differ only in their options, and every one decodes UTF-8
// by the rule of utf8.h. Pure functions, callable from any thread; nothing is
// allocated (a logger may run when memory has run out).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace omrel::escape {

// Which characters beyond ASCII are written as \uNNNN.
enum class Wide : uint8_t {
  lineSeparators,  // U+2028 and U+2029
  c1Controls,      // U+0080 to U+009F
  invisible,       // the C1 controls and the characters that show nothing or
                   // move the text around (see invisible())
};

struct Style {
  // The quotation mark and the backslash preceded by a backslash.
  bool quoteAndBackslash = false;
  // Control characters as JSON writes them (\b \f \n \r \t, the others below
  // U+0020 as \u00NN, DEL as it is) rather than as %q does (\a \b \f \n \r \t
  // \v, the others below U+0020 and DEL as \xNN).
  bool jsonControls = false;
  // <, > and & as \u003c, \u003e and \u0026.
  bool htmlCharacters = false;
  // A byte that is not part of valid UTF-8 as \ufffd rather than \xNN.
  bool invalidAsReplacement = false;
  Wide wide = Wide::c1Controls;
};

// "%q" for this program: in double quotes (added by quote()), the quotation
// mark and the backslash escaped, printable characters as they are, control
// characters and bytes that are not valid UTF-8 as backslash escapes.
inline constexpr Style quoted{true, false, false, false, Wide::c1Controls};
// Log text: as %q, but the quotation mark and the backslash stay as they are
// and the invisible format characters are escaped too.
inline constexpr Style logText{false, false, false, false, Wide::invisible};
// JSON strings as the writer gives them.
inline constexpr Style jsonString{true, true, true, true, Wide::lineSeparators};

// Characters that show nothing or move the text around: C1 controls, the
// soft hyphen, the line and paragraph separators, zero-width and
// bidirectional marks, embeddings, overrides and isolates, invisible
// operators, the byte-order mark and the interlinear annotation marks.
inline bool invisible(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0xad || cp == 0x61c || cp == 0x180e ||
         (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) ||
         (cp >= 0x2060 && cp <= 0x206f) || cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb);
}

// One character of text as it is written: its own bytes or an escape.
struct Unit {
  char bytes[6];
  size_t size;
  size_t consumed;  // bytes of the text it stands for
  bool escaped;     // false when bytes are the text's own
};

namespace detail {

inline constexpr char hex[] = "0123456789abcdef";

inline Unit same(const char* p, size_t n) {
  Unit u{};
  std::memcpy(u.bytes, p, n);
  u.size = n;
  u.consumed = n;
  return u;
}

inline Unit shortEscape(char letter) { return Unit{{'\\', letter}, 2, 1, true}; }

inline Unit hexByte(unsigned char b) {
  return Unit{{'\\', 'x', hex[b >> 4], hex[b & 0xf]}, 4, 1, true};
}

inline Unit unicode(uint32_t cp, size_t consumed) {
  Unit u{{'\\', 'u'}, 6, consumed, true};
  for (int i = 0; i < 4; ++i) u.bytes[2 + i] = hex[(cp >> (12 - 4 * i)) & 0xf];
  return u;
}

inline bool wideEscaped(uint32_t cp, Wide wide) {
  switch (wide) {
    case Wide::lineSeparators:
      return cp == 0x2028 || cp == 0x2029;
    case Wide::c1Controls:
      return cp >= 0x80 && cp <= 0x9f;
    case Wide::invisible:
      return invisible(cp);
  }
  return false;
}

inline Unit control(const char* p, const Style& style) {
  const auto c = static_cast<unsigned char>(*p);
  if (style.jsonControls) {
    switch (c) {
      case '\b':
        return shortEscape('b');
      case '\f':
        return shortEscape('f');
      case '\n':
        return shortEscape('n');
      case '\r':
        return shortEscape('r');
      case '\t':
        return shortEscape('t');
      case 0x7f:
        return same(p, 1);
      default:
        return unicode(c, 1);
    }
  }
  // \a \b \t \n \v \f \r are the bytes 7 to 13.
  if (c >= '\a' && c <= '\r') return shortEscape("abtnvfr"[c - '\a']);
  return hexByte(c);
}

}  // namespace detail

// How the character that starts at p (p < end) is written under style.
inline Unit next(const char* p, const char* end, const Style& style) {
  const auto c = static_cast<unsigned char>(*p);
  if (c < 0x80) {
    if (c < 0x20 || c == 0x7f) return detail::control(p, style);
    if ((c == '"' || c == '\\') && style.quoteAndBackslash) return detail::shortEscape(*p);
    if ((c == '<' || c == '>' || c == '&') && style.htmlCharacters) return detail::unicode(c, 1);
    return detail::same(p, 1);
  }
  const utf8::Decoded d = utf8::decode(p, end);
  if (d.length == 0) {
    return style.invalidAsReplacement ? detail::unicode(0xfffd, 1) : detail::hexByte(c);
  }
  if (detail::wideEscaped(d.codePoint, style.wide)) return detail::unicode(d.codePoint, d.length);
  return detail::same(p, d.length);
}

// Appends text written under style (std::string or ByteBuffer).
template <class Out>
void append(std::string_view text, const Style& style, Out& out) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    const Unit u = next(p, end, style);
    out.append(u.bytes, u.size);
    p += u.consumed;
  }
}

}  // namespace omrel::escape
