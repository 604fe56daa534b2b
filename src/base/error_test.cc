/*
 * Tests that an empty Error means success, that wrapping joins texts and keeps identity through
 * several layers, that equal texts do not make equal errors, and that quote escapes each kind of
 * byte as %q is defined here.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/quote.h"

namespace omrel {
namespace {

TEST(ErrorTest, EmptyErrorIsSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.text(), "");
  EXPECT_FALSE(e.is(errEOF));
}

TEST(ErrorTest, NamedErrorIsRecognisedThroughWrapping) {
  const Error named = Error::make("native messaging frame is larger than 1 MiB");
  // An empty prefix with a suffix appends detail after the named error's text.
  Error wrapped = Error::wrap("", named, " (1048577 bytes announced)");
  Error twice = Error::wrap("read: ", wrapped);
  EXPECT_EQ(twice.text(),
            "read: native messaging frame is larger than 1 MiB (1048577 bytes announced)");
  EXPECT_TRUE(twice.is(named));
  EXPECT_TRUE(twice.is(wrapped));
  EXPECT_FALSE(twice.is(errEOF));
  // Matching runs only down the cause chain, never up it.
  EXPECT_FALSE(named.is(twice));
  EXPECT_EQ(twice.cause(), wrapped);
}

TEST(ErrorTest, ErrorsWithTheSameTextAreDistinct) {
  // Same text as errEOF but a fresh node, so is, which compares addresses, fails.
  Error a = Error::make("EOF");
  EXPECT_FALSE(a.is(errEOF));
  EXPECT_TRUE(errEOF.is(errEOF));
}

TEST(QuoteTest, EscapesAsDefined) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"127.0.0.1:9700", "\"127.0.0.1:9700\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x1b[0m\x7f", "\"\\x1b[0m\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff\xc3", "\"bad\\xff\\xc3\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace omrel
