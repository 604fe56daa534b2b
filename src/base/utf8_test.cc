/*
 * Tests the decoder's edges: the boundary sequences of each length, the second-byte limits that
 * reject overlong forms, surrogates and code points above U+10FFFF, truncated input, and that
 * append's output decodes back to the same code point.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace omrel::utf8 {
namespace {

TEST(Utf8Test, RefusesInvalidSequences) {
  struct Case {
    std::string s;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xc2\x80", true},
      {"\xdf\xbf", true},
      {"\xe0\xa0\x80", true},
      {"\xed\x9f\xbf", true},
      {"\xef\xbf\xbf", true},
      {"\xf0\x90\x80\x80", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"\x80", false},
      {"\xc1\xbf", false},          // overlong
      {"\xe0\x9f\xbf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf0\x8f\xbf\xbf", false},  // overlong
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xe2\x82", false},  // truncated
      {"\xe2\x28\xa1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid(c.s), c.valid) << testing::PrintToString(c.s);
}

TEST(Utf8Test, DecodesEachLengthToItsCodePoint) {
  struct Case {
    std::string s;
    size_t length;
    uint32_t codePoint;
  } cases[] = {
      {"a", 1, 'a'},
      {std::string("\0", 1), 1, 0},
      {"\x7f", 1, 0x7f},
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7ff},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xef\xbf\xbd", 3, 0xfffd},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      {"\xc3\xa9tail", 2, 0xe9},  // only the first sequence
      {"\xc3", 0, 0},             // cut short
      {"\xed\xa0\x80", 0, 0},     // surrogate
  };
  for (const Case& c : cases) {
    // end is the string's end, so the cut-short case sees no byte after \xc3 and is rejected for
    // want of a continuation byte.
    const Decoded d = decode(c.s.data(), c.s.data() + c.s.size());
    EXPECT_EQ(d.length, c.length) << testing::PrintToString(c.s);
    // For rejected input only the length is checked.
    if (c.length != 0) {
      EXPECT_EQ(d.codePoint, c.codePoint) << testing::PrintToString(c.s);
    }
  }
}

TEST(Utf8Test, AppendedCodePointsDecodeBack) {
  // Values on each side of the one, two, three and four byte limits and around the surrogate gap,
  // which append must not be given.
  for (const uint32_t cp : {0x0u, 0x41u, 0x7fu, 0x80u, 0x7ffu, 0x800u, 0xd7ffu, 0xe000u, 0xffffu,
                            0x10000u, 0x10ffffu}) {
    std::string s;
    append(cp, s);
    const Decoded d = decode(s.data(), s.data() + s.size());
    // The length must equal the whole output, so append wrote exactly one sequence; 0x800 gives e0
    // a0 80, three bytes.
    EXPECT_EQ(d.length, s.size()) << cp;
    EXPECT_EQ(d.codePoint, cp);
  }
}

}  // namespace
}  // namespace omrel::utf8
