#include "bytebuf.h"

#include <gtest/gtest.h>

#include <string>

namespace omrel {
namespace {

TEST(ByteBufferTest, GrowingKeepsTheBytesWrittenAndReuseStartsEmpty) {
  ByteBuffer b;
  std::string want;
  // Appends and overwritten growth, across several reallocations.
  for (size_t n : {1u, 7u, 100u, 4096u, 70000u, 3u}) {
    const size_t at = b.size();
    b.resizeForOverwrite(at + n);
    for (size_t i = 0; i < n; ++i) b.data()[at + i] = static_cast<char>('a' + (at + i) % 26);
    for (size_t i = 0; i < n; ++i) want += static_cast<char>('a' + (at + i) % 26);
    b.append("xy", 2);
    want += "xy";
    ASSERT_EQ(b.view(), want);
  }
  const size_t kept = b.capacity();
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.capacity(), kept);
  b.append("next", 4);
  EXPECT_EQ(b.view(), "next");
  b.resizeForOverwrite(2);  // shrinking keeps the front
  EXPECT_EQ(b.view(), "ne");
  b.release();
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_EQ(b.view(), "");
}

}  // namespace
}  // namespace omrel
