#include "sync/chan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace omrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ChanTest, UnbufferedSenderIsNeverMoreThanOneValueAhead) {
  // After the receiver has taken value i the sender may have finished send(i)
  // but not send(i + 1): that only returns once i + 1 has been taken as well.
  Chan<int> c(0);
  constexpr int kRounds = 500;
  std::atomic<int> completed{0};
  std::thread sender([&] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(c.send(i));
      completed.store(i + 1);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    auto v = c.recv();
    ASSERT_EQ(v, i);
    ASSERT_LE(completed.load(), i + 1) << "send returned before its value was taken";
  }
  sender.join();
}

TEST(ChanTest, UnbufferedSendWithoutReceiverHandsNothingOverWhenCancelled) {
  Chan<int> c(0);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(c.send(1, stop.get_token()));
  c.close();
  EXPECT_EQ(c.recv(), std::nullopt);
}

TEST(ChanTest, BlockedSendIsWithdrawnOnCancellation) {
  Chan<std::string> c(0);
  std::stop_source stop;
  Chan<int> started(1);
  bool sent = true;
  std::thread sender([&] {
    EXPECT_TRUE(started.send(1));
    sent = c.send("frame", stop.get_token());
  });
  ASSERT_EQ(started.recv(), 1);
  stop.request_stop();
  sender.join();
  EXPECT_FALSE(sent);
  c.close();
  EXPECT_EQ(c.recv(), std::nullopt) << "a withdrawn value must not reach a receiver";
}

TEST(ChanTest, CancellationRacingATakeEitherHandsOverOrNot) {
  // Whatever the interleaving, send's result says whether the receiver got
  // the value: never both, never neither.
  for (int round = 0; round < 100; ++round) {
    Chan<int> c(0);
    std::stop_source cancelSend;
    std::stop_source stopReceiver;
    bool sent = false;
    std::optional<int> got;
    std::thread sender([&] { sent = c.send(round, cancelSend.get_token()); });
    std::thread receiver([&] {
      Select sel;
      sel.recv(c, [&](std::optional<int> v) { got = v; }).cancelled(stopReceiver.get_token(), [] {
      });
      sel.wait();
    });
    cancelSend.request_stop();
    sender.join();
    stopReceiver.request_stop();
    receiver.join();
    if (sent) {
      EXPECT_EQ(got, round);
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
}

TEST(ChanTest, ValuesHandedToAWaitingSelectArriveOnceWhateverEndsIt) {
  // Two senders hand values straight to a Select that may already be waiting,
  // racing each other, a cancellation and a deadline: a value whose send
  // returned true is received exactly once, any other value never.
  for (int round = 0; round < 300; ++round) {
    Chan<int> a(0), b(0);
    std::stop_source stop;
    bool sentA = false, sentB = false;
    std::thread senderA([&] { sentA = a.send(1, stop.get_token()); });
    std::thread senderB([&] { sentB = b.send(2, stop.get_token()); });
    std::thread canceller([&] {
      if (round % 3 == 1) stop.request_stop();
    });
    std::vector<int> got;
    bool ended = false;
    auto take = [&](std::optional<int> v) {
      ASSERT_TRUE(v);
      got.push_back(*v);
    };
    Select sel;
    sel.recv(a, take)
        .recv(b, take)
        .cancelled(stop.get_token(), [&] { ended = true; })
        .deadline(Clock::now() + (round % 3 == 2 ? 100us : 10s), [&] { ended = true; });
    while (!ended && got.size() < 2) sel.wait();
    canceller.join();
    stop.request_stop();  // a sender still blocked gives up
    senderA.join();
    senderB.join();
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(std::count(got.begin(), got.end(), 1), sentA ? 1 : 0);
    EXPECT_EQ(std::count(got.begin(), got.end(), 2), sentB ? 1 : 0);
    if (round % 3 == 0) {
      EXPECT_EQ(got.size(), 2u) << "nothing else could end the wait";
    }
  }
}

TEST(ChanTest, BufferedSendSucceedsWithoutReceiverUpToCapacity) {
  Chan<int> events(4);
  std::stop_source stop;
  stop.request_stop();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(events.send(i));
  // Full: only a receive can make room, so a cancelled send gives up.
  EXPECT_FALSE(events.send(99, stop.get_token()));
  EXPECT_EQ(events.recv(), 0);
  EXPECT_TRUE(events.send(4));
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(events.recv(), i);
}

TEST(ChanTest, SenderBlockedOnAFullBufferGoesInWhenRoomIsMade) {
  Chan<int> done(1);
  ASSERT_TRUE(done.send(1));
  std::thread sender([&] { EXPECT_TRUE(done.send(2)); });
  EXPECT_EQ(done.recv(), 1);
  EXPECT_EQ(done.recv(), 2);
  sender.join();
}

TEST(ChanTest, SenderOfAFullBufferReturnsTrueOnceItsValueIsInHoweverItGoesOn) {
  // A sender blocked on a full buffer has its value put in when a receive
  // makes room and goes on later: when the buffer has drained, when it is
  // cancelled or when the channel is closed. Whatever send returns says
  // whether the value went in, and the values arrive once each, in order.
  enum class End { drain, cancel, close };
  for (End end : {End::drain, End::cancel, End::close}) {
    for (int round = 0; round < 50; ++round) {
      Chan<int> c(4);
      Chan<int> go(1);
      std::stop_source stop;
      for (int i = 0; i < 4; ++i) ASSERT_TRUE(c.send(i));
      std::vector<std::optional<int>> got;
      std::thread receiver([&] {
        ASSERT_EQ(go.recv(), 1);
        got.push_back(c.recv());  // makes room while the sender is (most likely) blocked
        if (end == End::drain) {
          for (int i = 0; i < 2; ++i) got.push_back(c.recv());
        }
      });
      ASSERT_TRUE(go.send(1));
      std::thread ender([&] {
        if (end == End::cancel) stop.request_stop();
        if (end == End::close) c.close();
      });
      const bool sent = c.send(4, stop.get_token());
      receiver.join();
      ender.join();
      // Cancelled or closed before its value went in, the send fails.
      EXPECT_TRUE(sent || end != End::drain);
      std::vector<std::optional<int>> want = {0, 1, 2, 3};
      if (sent) want.push_back(4);
      while (got.size() < want.size()) got.push_back(c.recv());
      if (end == End::close) {
        EXPECT_EQ(c.recv(), std::nullopt);
      }
      EXPECT_EQ(got, want);
    }
  }
}

TEST(ChanTest, ClosedChannelIsDrainedThenReportsClosed) {
  Chan<int> c(4);
  ASSERT_TRUE(c.send(1));
  ASSERT_TRUE(c.send(2));
  c.close();
  c.close();
  EXPECT_FALSE(c.send(3));
  EXPECT_EQ(c.recv(), 1);
  EXPECT_EQ(c.recv(), 2);
  EXPECT_EQ(c.recv(), std::nullopt);
  EXPECT_EQ(c.recv(), std::nullopt);
}

TEST(ChanTest, CloseWakesBlockedReceiversAndSenders) {
  Chan<int> empty(0);
  Chan<int> full(1);
  ASSERT_TRUE(full.send(0));
  std::optional<int> received = 7;
  bool sentIntoEmpty = true, sentIntoFull = true;
  std::thread receiver([&] { received = empty.recv(); });
  std::thread sender1([&] { sentIntoEmpty = empty.send(1); });
  std::thread sender2([&] { sentIntoFull = full.send(1); });
  // The receiver may take sender1's value before the close; then sender1 has
  // handed it over and the receiver holds it. Otherwise both see the close.
  empty.close();
  full.close();
  receiver.join();
  sender1.join();
  sender2.join();
  if (sentIntoEmpty) {
    EXPECT_EQ(received, 1);
  } else {
    EXPECT_EQ(received, std::nullopt);
  }
  EXPECT_FALSE(sentIntoFull) << "nothing ever made room";
  EXPECT_EQ(full.recv(), 0);
  EXPECT_EQ(full.recv(), std::nullopt);
}

TEST(ChanTest, ManySendersAndReceiversDeliverEveryValueOnce) {
  Chan<int> c(0);
  constexpr int kSenders = 3, kPerSender = 500;
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(c.send(s * kPerSender + i));
    });
  }
  std::vector<int> seen(kSenders * kPerSender, 0);
  std::mutex seenMu;
  auto take = [&](int v) {
    std::lock_guard lk(seenMu);
    ++seen[v];
  };
  std::thread plain([&] {
    while (auto v = c.recv()) take(*v);
  });
  std::thread selecting([&] {
    for (bool open = true; open;) {
      Select sel;
      sel.recv(c, [&](std::optional<int> v) {
        if (v)
          take(*v);
        else
          open = false;
      });
      sel.wait();
    }
  });
  for (auto& t : threads) t.join();
  c.close();
  plain.join();
  selecting.join();
  for (size_t v = 0; v < seen.size(); ++v) EXPECT_EQ(seen[v], 1) << v;
}

TEST(SelectTest, RunsTheHandlerOfTheSourceThatBecomesReady) {
  Chan<int> a(0), b(0);
  std::stop_source stop;
  std::thread sender([&] { EXPECT_TRUE(b.send(5)); });
  std::optional<int> got;
  Select sel;
  sel.recv(a, [&](std::optional<int>) { ADD_FAILURE() << "a is never sent to"; })
      .recv(b, [&](std::optional<int> v) { got = v; })
      .cancelled(stop.get_token(), [] { ADD_FAILURE() << "never cancelled"; });
  EXPECT_EQ(sel.wait(), 1u);
  EXPECT_EQ(got, 5);
  sender.join();
}

TEST(SelectTest, WakesOnCancellationAndLeavesChannelsUntouched) {
  Chan<int> c(1);
  std::stop_source stop;
  bool cancelled = false;
  std::thread canceller([&] { stop.request_stop(); });
  Select sel;
  sel.recv(c, [&](std::optional<int>) { ADD_FAILURE() << "nothing was sent"; })
      .cancelled(stop.get_token(), [&] { cancelled = true; });
  EXPECT_EQ(sel.wait(), 1u);
  EXPECT_TRUE(cancelled);
  canceller.join();
  ASSERT_TRUE(c.send(3));
  EXPECT_EQ(c.recv(), 3);
}

TEST(SelectTest, ReportsAClosedChannelAsNullopt) {
  Chan<int> c(0);
  std::thread closer([&] { c.close(); });
  bool closed = false;
  Select sel;
  sel.recv(c, [&](std::optional<int> v) { closed = !v; });
  sel.wait();
  EXPECT_TRUE(closed);
  closer.join();
}

TEST(SelectTest, DeadlineFiresWhenNothingElseHappens) {
  Chan<int> c(0);
  std::stop_source stop;
  const auto at = Clock::now() + 50ms;
  bool fired = false;
  Select sel;
  sel.recv(c, [](std::optional<int>) {}).cancelled(stop.get_token(), [] {}).deadline(at, [&] {
    fired = true;
  });
  EXPECT_EQ(sel.wait(), 2u);
  EXPECT_TRUE(fired);
  EXPECT_GE(Clock::now(), at);
}

TEST(SelectTest, RepeatedWaitsKeepTheSameDeadline) {
  // Values arriving before the deadline do not push it back.
  Chan<int> c(4);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.send(i));
  const auto at = Clock::now() + 50ms;
  int values = 0;
  bool fired = false;
  Select sel;
  sel.recv(c, [&](std::optional<int>) { ++values; }).deadline(at, [&] { fired = true; });
  while (!fired) sel.wait();
  EXPECT_EQ(values, 3);
  EXPECT_GE(Clock::now(), at);
}

TEST(SelectTest, NoReadySourceHasPriority) {
  constexpr int kRounds = 2000;
  Chan<int> a(kRounds), b(kRounds);
  for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(a.send(1) && b.send(2));
  std::stop_source stop;
  stop.request_stop();
  int counts[4] = {};
  Select sel;
  sel.recv(a, [](std::optional<int>) {})
      .recv(b, [](std::optional<int>) {})
      .cancelled(stop.get_token(), [] {})
      .deadline(Clock::now(), [] {});
  // All four sources are ready in every round.
  for (int i = 0; i < kRounds; ++i) ++counts[sel.wait()];
  for (int i = 0; i < 4; ++i) EXPECT_GT(counts[i], kRounds / 8) << "case " << i;
}

}  // namespace
}  // namespace omrel
