#include "base/ascii.h"

#include <gtest/gtest.h>

namespace omrel::ascii {
namespace {

TEST(AsciiTest, EqualFoldFoldsLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Sec-WebSocket-Accept", "sec-websocket-accept", true},
      {"UPGRADE", "upgrade", true},
      {"upgrade", "upgrades", false},
      {"@[\\]^", "`{|}~", false},       // one bit apart, as the letters are, but not letters
      {"\xc3\x89", "\xc3\xa9", false},  // no folding beyond ASCII
  };
  for (const Case& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace omrel::ascii
