#include "bridge/run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stop_token>

#include "testing/memstream.h"

namespace omrel {
namespace {

using namespace std::chrono_literals;

TEST(WaitRetryTest, ADroppedFrameIsLoggedAndDoesNotShortenTheWait) {
  FrameChan frames(1);
  MemWriter logw;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(frames.send(inFrame{R"({"type":"applied"})", {}}));
  EXPECT_FALSE(waitRetry({}, frames, 1s, Logf(logw)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(logw.data(),
            "omrel-bridge: dropped a frame from the extension: the daemon is not connected\n");
}

TEST(WaitRetryTest, TheEndOfInputOrCancellationStopsTheRunSilently) {
  struct Case {
    const char* name;
    std::optional<Error> err;  // nullopt: the channel is closed
    bool cancel;
  } cases[] = {
      {"closed", std::nullopt, false},
      {"end of input", errEOF, false},
      {"read error", errUnexpectedEOF, false},
      {"cancelled", errEOF, true},
  };
  for (const Case& c : cases) {
    FrameChan frames(1);
    std::stop_source ctx;
    MemWriter logw;
    if (c.cancel) {
      ctx.request_stop();
    } else if (c.err) {
      ASSERT_TRUE(frames.send(inFrame{"", *c.err}));
    } else {
      frames.close();
    }
    // A wait far longer than any test: only the stop can end it.
    EXPECT_TRUE(waitRetry(ctx.get_token(), frames, std::chrono::hours(1), Logf(logw))) << c.name;
    EXPECT_TRUE(logw.writes().empty()) << c.name;
  }
}

}  // namespace
}  // namespace omrel
