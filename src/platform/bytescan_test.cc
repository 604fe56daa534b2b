#include "platform/bytescan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace omrel::bytescan {
namespace {

using ScanFn = uint32_t (*)(const char*);

struct Pair {
  const char* name;
  ScanFn portable;
  ScanFn chosen;
};

const Pair pairs[] = {
    {"stringStops", scalar::stringStops, stringStops},
    {"compactClasses.quote", [](const char* p) { return scalar::compactClasses(p).quote; },
     [](const char* p) { return compactClasses(p).quote; }},
    {"compactClasses.backslash", [](const char* p) { return scalar::compactClasses(p).backslash; },
     [](const char* p) { return compactClasses(p).backslash; }},
    {"compactClasses.space", [](const char* p) { return scalar::compactClasses(p).space; },
     [](const char* p) { return compactClasses(p).space; }},
    {"compactClasses.escapable", [](const char* p) { return scalar::compactClasses(p).escapable; },
     [](const char* p) { return compactClasses(p).escapable; }},
    {"writeStringStops", scalar::writeStringStops, writeStringStops},
    {"backslashOrHigh", scalar::backslashOrHigh, backslashOrHigh},
    {"nonWhitespace", scalar::nonWhitespace, nonWhitespace},
};

// The vector versions (where the target has them) agree with the portable ones
// on every byte value at every position, and on random blocks.
TEST(ByteScanTest, VectorScansAgreeWithPortableScans) {
  std::mt19937 rng(7);
  for (const auto& p : pairs) {
    for (int b = 0; b < 256; ++b) {
      for (size_t at = 0; at < blockSize; ++at) {
        char block[blockSize];
        std::memset(block, 'a', sizeof block);
        block[at] = static_cast<char>(b);
        ASSERT_EQ(p.chosen(block), p.portable(block)) << p.name << " byte " << b << " at " << at;
      }
    }
    for (int i = 0; i < 2000; ++i) {
      char block[blockSize];
      for (char& c : block) c = static_cast<char>(rng());
      ASSERT_EQ(p.chosen(block), p.portable(block)) << p.name;
    }
  }
}

TEST(ByteScanTest, PortableScansMarkTheirClasses) {
  const char block[] =
      "a\"\\\x1f <>&\xe2\x80\t\r\n\x7f"
      "bc";
  static_assert(sizeof block - 1 == blockSize);
  EXPECT_EQ(scalar::stringStops(block), 0b0001110000001110u);
  const auto c = scalar::compactClasses(block);
  EXPECT_EQ(c.quote, 0b0000000000000010u);
  EXPECT_EQ(c.backslash, 0b0000000000000100u);
  EXPECT_EQ(c.space, 0b0001110000011000u);
  EXPECT_EQ(c.escapable, 0b0000000111100000u);
  EXPECT_EQ(scalar::writeStringStops(block), 0b0001111111101110u);
  EXPECT_EQ(scalar::backslashOrHigh(block), 0b0000001100000100u);
  EXPECT_EQ(scalar::nonWhitespace(block), 0b1110001111101111u);
}

}  // namespace
}  // namespace omrel::bytescan
