#include "bridge/quiet_timer.h"

#include <gtest/gtest.h>

namespace omrel {
namespace {

using std::chrono::seconds;

TEST(QuietTimerTest, ReleasesOnlyAfterAQuietPeriodSinceTheBundleItWasArmedFor) {
  const QuietTimer::Clock::time_point t0{};
  QuietTimer q(seconds(2));
  EXPECT_FALSE(q.holding()) << "nothing is kept before the first bundle";

  q.bundle(t0 + seconds(1));
  EXPECT_TRUE(q.holding());
  EXPECT_EQ(q.arm(), t0 + seconds(3));
  // Traffic went on while it was armed: not quiet; armed again, for the
  // bundle last written.
  q.bundle(t0 + seconds(2));
  q.bundle(t0 + seconds(4));
  EXPECT_FALSE(q.quietSinceArmed());
  EXPECT_TRUE(q.holding());
  EXPECT_EQ(q.arm(), t0 + seconds(6));
  // Nothing since: quiet, and nothing is kept any more.
  EXPECT_TRUE(q.quietSinceArmed());
  EXPECT_FALSE(q.holding());

  // The next bundle keeps buffers again.
  q.bundle(t0 + seconds(10));
  EXPECT_TRUE(q.holding());
  EXPECT_EQ(q.arm(), t0 + seconds(12));
}

}  // namespace
}  // namespace omrel
