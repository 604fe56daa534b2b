#include "base/bytebuf.h"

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

TEST(ByteBufferTest, DoublingStopsAtTheGrowthLimit) {
  struct Case {
    size_t from, to, want;  // capacity before, size asked for, capacity after
  };
  const Case cases[] = {
      {600, 700, 1000},   // doubling would give 1200: held at the limit
      {400, 700, 800},    // doubling stays under the limit
      {900, 1500, 1500},  // above the limit: exactly what is asked for
      {0, 10, 10},
  };
  for (const Case& c : cases) {
    ByteBuffer b;
    b.limitGrowth(1000);
    b.reserve(c.from);
    b.append("head");
    b.resizeForOverwrite(c.to);
    EXPECT_EQ(b.capacity(), c.want) << c.from << " -> " << c.to;
    EXPECT_EQ(b.view().substr(0, 4), "head");
    ByteBuffer moved(std::move(b));  // the limit goes with the buffer
    moved.release();
    moved.reserve(600);
    moved.resizeForOverwrite(700);
    EXPECT_EQ(moved.capacity(), 1000u);
  }
}

TEST(ByteBufferTest, AMovedFromBufferIsEmptyWithNoCapacity) {
  ByteBuffer a;
  a.append("some bytes");
  ByteBuffer b(std::move(a));
  EXPECT_EQ(a.capacity(), 0u);  // NOLINT(bugprone-use-after-move): what is tested
  EXPECT_TRUE(a.empty());
  a.append("again");  // usable after the move
  EXPECT_EQ(a.view(), "again");
  a = std::move(b);
  EXPECT_EQ(a.view(), "some bytes");
  EXPECT_EQ(b.capacity(), 0u);  // NOLINT(bugprone-use-after-move)
}

// A buffer of the given capacity, holding a few bytes.
ByteBuffer withCapacity(size_t n) {
  ByteBuffer b;
  b.reserve(n);
  b.append("old");
  return b;
}

TEST(BufferPoolTest, KeepsWithinItsBoundsAndHandsOutWhatFits) {
  BufferPool pool(2, 1000);
  pool.give(ByteBuffer());        // nothing to keep
  pool.give(withCapacity(1001));  // above the largest kept
  EXPECT_EQ(pool.kept(), 0u);
  pool.give(withCapacity(100));
  pool.give(withCapacity(500));
  pool.give(withCapacity(300));  // full: takes the place of the 100
  pool.give(withCapacity(200));  // full, and smaller than all kept
  EXPECT_EQ(pool.kept(), 2u);
  EXPECT_EQ(pool.keptBytes(), 800u);
  const struct Case {
    size_t least, most;
    size_t capacity;  // of the buffer taken; 0: none fits
  } cases[] = {
      {600, 2000, 0},                                      // none large enough
      {100, 200, 0},                                       // none small enough
      {100, 1000, 300}, {100, 1000, 500}, {100, 1000, 0},  // empty now
  };
  for (const Case& c : cases) {
    ByteBuffer b = pool.take(c.least, c.most);
    EXPECT_EQ(b.capacity(), c.capacity) << c.least << ".." << c.most;
    EXPECT_TRUE(b.empty());  // the bytes of its last use are not part of it
  }
  pool.give(withCapacity(700));
  pool.clear();
  EXPECT_EQ(pool.kept(), 0u);
}

// The reader takes the largest kept buffer for a message of a size not yet
// known, emptied, and nothing when none is kept.
TEST(BufferPoolTest, TakeLargestHandsOutTheLargestKeptEmptied) {
  BufferPool pool(3, 1000);
  for (size_t cap : {300, 900, 500}) {
    ByteBuffer b = withCapacity(cap);
    b.append("left over");
    pool.give(std::move(b));
  }
  for (size_t want : {900, 500, 300, 0}) {
    ByteBuffer b = pool.takeLargest();
    EXPECT_EQ(b.capacity(), want);
    EXPECT_TRUE(b.empty());
  }
}

}  // namespace
}  // namespace omrel
