/*
 * Table-driven checks of splitHostPort, parseIP, isLoopback and formatIP: each case pairs input
 * text with the expected outcome. The formatIP table also parses each printed text back and
 * compares bytes, which ties formatIP to parseIP.
 */
#include "base/address.h"

#include <gtest/gtest.h>

namespace omrel {
namespace {

// Empty host and empty port both split; every misplaced or doubled bracket fails, and so does a
// colon in an unbracketed host.
TEST(SplitHostPortTest, SplitsAtTheLastColonWithBracketedIpv6) {
  // ok says whether splitting succeeds; host and port are compared only then.
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1:9700", true, "127.0.0.1", "9700"},
      {"localhost:abc", true, "localhost", "abc"},
      {"[::1]:9700", true, "::1", "9700"},
      {":9700", true, "", "9700"},
      {"localhost:", true, "localhost", ""},
      {"[::1]:", true, "::1", ""},
      {"localhost", false, "", ""},
      {"::1:9700", false, "", ""},
      {"[::1:9700", false, "", ""},
      {"::1]:9700", false, "", ""},
      {"[::1]x:9700", false, "", ""},
      {"[[::1]]:9700", false, "", ""},
      {"host:[9700]", false, "", ""},
  };
  for (const Case& c : cases) {
    auto [hp, err] = splitHostPort(c.in);
    // Success is read as the absence of an error, and the error text is printed to show why a case
    // failed.
    EXPECT_EQ(!err, c.ok) << c.in << ": " << err.text();
    if (c.ok) {
      EXPECT_EQ(hp.host, c.host) << c.in;
      EXPECT_EQ(hp.port, c.port) << c.in;
    }
  }
}

// Refused cases cover leading zeros, out-of-range or missing fields, zone suffixes, a second or
// empty "::" and an IPv4 tail outside the last 32 bits.
TEST(ParseIPTest, RecognisesLiteralsAndLoopback) {
  // none: parseIP refuses the text; other: a literal that is not loopback; loopback: a literal
  // that isLoopback accepts.
  enum Want { none, other, loopback };
  struct Case {
    std::string_view in;
    Want want;
  } cases[] = {
      {"127.0.0.1", loopback},
      {"127.255.255.254", loopback},
      {"127.1.2.3", loopback},
      {"0.0.0.0", other},
      {"128.0.0.1", other},
      {"10.0.0.1", other},
      {"126.255.255.255", other},
      {"255.255.255.255", other},
      {"127.0.0.01", none},
      {"127.00.0.1", none},
      {"0127.0.0.1", none},
      {"127.0.0.256", none},
      {"127.0.0", none},
      {"127.0.0.1.", none},
      {"127.0.0.1.5", none},
      {"127..0.1", none},
      {"127.0.0.1a", none},
      {"1270.0.0.1", none},
      {" 127.0.0.1", none},
      {"::1", loopback},
      {"0:0:0:0:0:0:0:1", loopback},
      {"0000:0000:0000:0000:0000:0000:0000:0001", loopback},
      {"0::1", loopback},
      {"::0:1", loopback},
      {"::ffff:127.0.0.1", loopback},
      {"::FFFF:127.9.8.7", loopback},
      {"0:0:0:0:0:ffff:127.0.0.1", loopback},
      {"::ffff:7f00:1", loopback},
      {"::", other},
      {"::2", other},
      {"1::1", other},
      {"::127.0.0.1", other},  // IPv4-compatible, not mapped
      {"::ffff:10.0.0.1", other},
      {"fe80::1", other},
      {"2001:db8::8a2e:370:7334", other},
      {"1:2:3:4:5:6:7:8", other},
      {"1:2:3:4:5:6:1.2.3.4", other},
      {"::1%eth0", none},
      {"::1%", none},
      {"%eth0", none},
      {"127.0.0.1%1", none},
      {"1:2:3:4:5:6:7:8:9", none},
      {"1:2:3:4:5:6:7", none},
      {"1::2::3", none},
      {":::1", none},
      {"1:2:3:4:5:6:7::8", none},  // "::" standing for no group
      {"::1:", none},
      {":1", none},
      {"1:", none},
      {"00001::1", none},
      {"12345::", none},
      {"::ffff:127.0.0.01", none},
      {"1:2:3:4:5:1.2.3.4", none},  // IPv4 tail not in the last 32 bits
      {"1:2:3:4:5:6:7:1.2.3.4", none},
      {"::1.2.3.4:5", none},
      {"g::1", none},
      {"localhost", none},
      {"", none},
  };
  for (const auto& c : cases) {
    auto ip = parseIP(c.in);
    // ASSERT ends the test at the first wrongly accepted or refused case; isLoopback is checked
    // only on parsed literals.
    ASSERT_EQ(ip.has_value(), c.want != none) << c.in;
    if (ip) {
      EXPECT_EQ(isLoopback(*ip), c.want == loopback) << c.in;
    }
  }
}

TEST(ParseIPTest, ExpandsTheEllipsisInPlace) {
  // Bytes are compared whole: the two groups before "::" stay in bytes 0-3 and the two after it
  // land in bytes 12-15.
  auto ip = parseIP("2001:db8::8a2e:7334");
  ASSERT_TRUE(ip);
  const ipAddress want = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0x8a, 0x2e, 0x73, 0x34};
  EXPECT_EQ(*ip, want);
  auto v4 = parseIP("::ffff:1.2.3.4");
  ASSERT_TRUE(v4);
  // An IPv4 literal and its ::ffff: spelling parse to the same array.
  EXPECT_EQ(*v4, *parseIP("1.2.3.4"));
}

TEST(FormatIPTest, WritesTheCanonicalFormThatParsesBack) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"::1", "::1"},
      {"::", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of two equal runs
      {"2001:db8:0:0:0:1:0:0", "2001:db8::1:0:0"},       // the longer run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"fe80::0abc:0001", "fe80::abc:1"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"::ffff:7f00:1", "::ffff:127.0.0.1"},
      {"127.0.0.1", "::ffff:127.0.0.1"},
  };
  for (const Case& c : cases) {
    const std::optional<ipAddress> ip = parseIP(c.in);
    ASSERT_TRUE(ip) << c.in;
    const std::string text = formatIP(*ip);
    EXPECT_EQ(text, c.want) << c.in;
    // Parsing the printed text must give back the same bytes, so the canonical form loses nothing.
    EXPECT_EQ(parseIP(text), ip) << c.in;
  }
}

}  // namespace
}  // namespace omrel
