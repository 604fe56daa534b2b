#include "platform/interrupt.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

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
    // To the process, as a terminal's Ctrl+C is sent.
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    ASSERT_EQ(kill(getpid(), SIGINT), 0);  // a second interrupt is absorbed as well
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
    for (int sig : signals) ASSERT_EQ(kill(getpid(), sig), 0) << sig;
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return calls == 3; })) << calls;
  }
  for (size_t i = 0; i < 3; ++i) {
    struct sigaction now {};
    sigaction(signals[i], nullptr, &now);
    EXPECT_EQ(now.sa_handler, before[i].sa_handler) << signals[i];
  }
}
// A thread started while the watch is alive (the input pump, a reader task)
// leaves the interrupt to the watcher, so a signal never waits on a thread
// that is busy elsewhere; once the watch is gone the creating thread takes it
// again.
TEST(InterruptTest, ThreadsStartedDuringTheWatchLeaveTheInterruptToTheWatcher) {
  auto blocked = [] {
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    return sigismember(&now, SIGINT) == 1;
  };
  ASSERT_FALSE(blocked());
  {
    InterruptWatch watch(std::stop_source{});
    bool inThread = false;
    std::thread([&] { inThread = blocked(); }).join();
    EXPECT_TRUE(inThread);
  }
  EXPECT_FALSE(blocked());
}
#endif

}  // namespace
}  // namespace omrel
