/*
 * Checks that control characters, invalid bytes and invisible format characters become escapes
 * while printable text, quotes and backslashes stay, and that overlong lines are cut on a unit
 * boundary with room for the ellipsis.
 */
#include "base/log_text.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace omrel {
namespace {

std::string lineOf(std::string_view text) {
  // Left uninitialised; formatLogLine writes every byte of the length it returns.
  std::array<char, logLineBytes> buf;
  return std::string(buf.data(), formatLogLine(text, buf));
}

TEST(LogTextTest, ControlCharactersAndInvalidBytesAreEscapedAndTheRestIsKept) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"disconnected: connect to the daemon at 127.0.0.1:9700: connection refused",
       "disconnected: connect to the daemon at 127.0.0.1:9700: connection refused"},
      {R"(parse C:\Users\u\omrel\bridge.json: "daemon" must be a string)",
       R"(parse C:\Users\u\omrel\bridge.json: "daemon" must be a string)"},
      {"C\nomrel-bridge: extension said hello", R"(C\nomrel-bridge: extension said hello)"},
      {"a\r\n\tb", R"(a\r\n\tb)"},
      {std::string("\a\b\f\v\0\x1b[31m\x7f", 11), R"(\a\b\f\v\x00\x1b[31m\x7f)"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xff\xfe", R"(\xff\xfe)"},
      {"\xc3", R"(\xc3)"},                  // a sequence cut short
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},  // an encoded surrogate
      {"\xc2\x85 next line", R"(\u0085 next line)"},
      {"x\xe2\x80\xa8y\xe2\x80\xa9z", R"(x\u2028y\u2029z)"},
      {"\xe2\x80\xae"
       "evil\xe2\x80\xac",
       R"(\u202eevil\u202c)"},
      {"\xef\xbb\xbfmark", R"(\ufeffmark)"},
  };
  for (const auto& c : cases) {
    // Both the bare escape and the full line are compared, so the prefix and trailing line feed
    // are checked for every case.
    EXPECT_EQ(escapeLogText(c.text), c.want);
    EXPECT_EQ(lineOf(c.text), "omrel-bridge: " + c.want + "\n");
  }
}

TEST(LogTextTest, ALongLineIsCutAtACharacterBoundaryWithAnEllipsis) {
  // 4096 minus the 14 prefix bytes and the line feed leaves 4081 bytes of text.
  const size_t room = logLineBytes - std::string_view("omrel-bridge: \n").size();
  std::string wide = "a";
  for (int i = 0; i < 2000; ++i) wide.append("\xf0\x9f\x98\x80");
  struct Case {
    std::string name;
    std::string text;
    std::string wantTail;  // the end of the line, line feed excluded
  } cases[] = {
      {"fits exactly", std::string(room, 'x'), "xxx"},
      {"one byte more", std::string(room + 1, 'x'), "x..."},
      {"3 MiB", std::string(3 << 20, 'y'), "y..."},
      // A four-byte character would straddle the cut: it goes whole or not at all.
      {"wide characters", wide, "\xf0\x9f\x98\x80..."},
      // So does an escape.
      {"escapes", std::string(room - 5, 'z') + "\n\n\n", "zz\\n..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = lineOf(c.text);
    ASSERT_LE(line.size(), logLineBytes);
    // The only line feed is the last byte: an escaped line feed in the text never ends the line
    // early.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    const std::string body = line.substr(0, line.size() - 1);
    ASSERT_GE(body.size(), c.wantTail.size());
    EXPECT_EQ(body.substr(body.size() - c.wantTail.size()), c.wantTail);
    // Cut no earlier than the last whole unit before the room for "..." runs out.
    if (c.text.size() > room) {
      // In the wide case 1 + 1019 four-byte characters fill 4077 bytes, the ellipsis makes 4080,
      // and the line is 14 + 4080 + 1 = 4095 bytes.
      EXPECT_GE(line.size(), logLineBytes - 4);
    }
  }
}

}  // namespace
}  // namespace omrel
