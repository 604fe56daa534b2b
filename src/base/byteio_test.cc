#include "base/byteio.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/memstream.h"

namespace omrel {
namespace {

TEST(BufferedReaderTest, ReadsTheStreamOnlyWhenNothingIsKept) {
  MemReader inner("abcdef");
  BufferedReader r(inner, 4);
  char buf[8];
  auto first = r.read(std::span<char>(buf, 3));
  ASSERT_FALSE(first.err);
  EXPECT_EQ(std::string(buf, first.value), "abc");
  // One byte is kept: it is handed out alone rather than joined by a read.
  auto second = r.read(std::span<char>(buf, 3));
  ASSERT_FALSE(second.err);
  EXPECT_EQ(std::string(buf, second.value), "d");
  EXPECT_EQ(inner.calls(), 1u);
  // A read as large as a block goes straight to the stream.
  auto third = r.read(std::span<char>(buf, 8));
  ASSERT_FALSE(third.err);
  EXPECT_EQ(std::string(buf, third.value), "ef");
  EXPECT_EQ(inner.calls(), 2u);
  EXPECT_TRUE(r.read(std::span<char>(buf, 1)).err.is(errEOF));
}

}  // namespace
}  // namespace omrel
