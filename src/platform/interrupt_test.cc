#include "platform/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace omrel {
namespace {

TEST(InterruptTest, OnlyCtrlCAndCtrlBreakAreWatched) {
  struct Case {
    unsigned long event;
    bool watched;
  } cases[] = {{0, true}, {1, true}, {2, false}, {5, false}, {6, false}};
  for (const auto& c : cases) EXPECT_EQ(isWatchedConsoleEvent(c.event), c.watched) << c.event;
}

#ifndef _WIN32
TEST(InterruptTest, SigintWhileWatchedRequestsStopAndDoesNotEndTheProcess) {
  std::stop_source source;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::stop_callback cb(source.get_token(), [&] {
    std::lock_guard<std::mutex> lock(mu);
    stopped = true;
    cv.notify_all();
  });
  {
    InterruptWatch watch(source);
    ASSERT_EQ(raise(SIGINT), 0);
    ASSERT_EQ(raise(SIGINT), 0);  // a second interrupt is absorbed as well
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return stopped; }));
  }
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(InterruptTest, TheToolsWatchTerminationRequestsTooOncePerSignal) {
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction before[3] = {};
  for (size_t i = 0; i < 3; ++i) sigaction(signals[i], nullptr, &before[i]);
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  {
    InterruptWatch watch(Watched::interruptOrTermination, [&] {
      std::lock_guard<std::mutex> lock(mu);
      ++calls;
      cv.notify_all();
    });
    for (int sig : signals) ASSERT_EQ(raise(sig), 0) << sig;
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return calls == 3; })) << calls;
  }
  for (size_t i = 0; i < 3; ++i) {
    struct sigaction now {};
    sigaction(signals[i], nullptr, &now);
    EXPECT_EQ(now.sa_handler, before[i].sa_handler) << signals[i];
  }
}
#endif

}  // namespace
}  // namespace omrel
