#include "base/log_limit.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/memstream.h"

namespace omrel {
namespace {

using namespace std::chrono_literals;

// The clock the limiter under test reads.
Clock::time_point fakeNow;
Clock::time_point readFakeNow() { return fakeNow; }

std::string line(int i) { return "omrel-bridge: line " + std::to_string(i) + "\n"; }

TEST(LogRateLimitTest, AFloodPassesItsBurstThenTheRateAndOneLineSaysWhatWasLeftOut) {
  fakeNow = Clock::time_point(100h);
  MemWriter out;
  LogRateLimit limit(out, readFakeNow);
  // 1000 lines at once, then 1000 more over 10 s: the burst, then the rate.
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(limit.write(line(i)));
  EXPECT_EQ(out.writes().size(), size_t{LogRateLimit::burstLines});
  for (int i = 0; i < 1000; ++i) {
    fakeNow += 10ms;
    ASSERT_FALSE(limit.write(line(1000 + i)));
  }
  const size_t passed = out.writes().size();
  EXPECT_EQ(passed, size_t{LogRateLimit::burstLines + 10 * LogRateLimit::linesPerSecond});
  // The lines that passed are the ones given, unchanged.
  EXPECT_EQ(out.writes()[0], line(0));
  EXPECT_EQ(out.writes()[99], line(99));
  // The flood is over once a line comes floodQuiet after the last left out.
  fakeNow += LogRateLimit::floodQuiet;
  ASSERT_FALSE(limit.write("omrel-bridge: after\n"));
  ASSERT_EQ(out.writes().size(), passed + 2);
  EXPECT_EQ(out.writes()[passed], "omrel-bridge: left out " + std::to_string(2000 - passed) +
                                      " log lines: more than 100 at once or 10 a second\n");
  EXPECT_EQ(out.writes()[passed + 1], "omrel-bridge: after\n");
  // Nothing more to say.
  limit.flush();
  EXPECT_EQ(out.writes().size(), passed + 2);
}

TEST(LogRateLimitTest, FlushSaysWhatWasLeftOutWhenNoLineFollowsTheFlood) {
  fakeNow = Clock::time_point(100h);
  MemWriter out;
  LogRateLimit limit(out, readFakeNow);
  for (int i = 0; i < 150; ++i) ASSERT_FALSE(limit.write(line(i)));
  limit.flush();
  ASSERT_EQ(out.writes().size(), 101u);
  EXPECT_EQ(out.writes().back(),
            "omrel-bridge: left out 50 log lines: more than 100 at once or 10 a second\n");
}

TEST(LogRateLimitTest, LinesAtTheRateAllPass) {
  fakeNow = Clock::time_point(100h);
  MemWriter out;
  LogRateLimit limit(out, readFakeNow);
  for (int i = 0; i < 1000; ++i) {
    fakeNow += 100ms;
    ASSERT_FALSE(limit.write(line(i)));
  }
  limit.flush();
  EXPECT_EQ(out.writes().size(), 1000u);
}

}  // namespace
}  // namespace omrel
