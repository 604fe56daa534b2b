#include "bridge/serve.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "extension/frame.h"
#include "testing/memstream.h"
#include "testing/raw_ws_server.h"

namespace omrel {
namespace {

using namespace std::chrono_literals;
using testing::RawWsConn;
using testing::RawWsServer;
using testing::readMessage;
using testing::upgradeResponse;

const std::string kTooLarge =
    R"({"applied":0,"error":"session bundle is too large for native messaging","handover_id":")";

// A link over loopback to a daemon that records every message the bridge
// sends until the link is closed.
class LoopbackLink {
 public:
  LoopbackLink()
      : server_([this](RawWsConn& c) {
          c.write(upgradeResponse(c.readRequest()));
          for (;;) {
            std::string m = readMessage(c);
            if (m.starts_with("<")) return;
            std::lock_guard lock(mu_);
            got_.push_back(std::move(m));
            cv_.notify_all();
          }
        }) {
    auto [ws, err] =
        WebSocket::dial(server_.address(), "/ws/control", deadlineAfter(testing::kPromptly));
    EXPECT_FALSE(err) << err.text();
    link_ = std::make_unique<link>(std::move(ws));
  }
  ~LoopbackLink() { link_->close(); }

  link& operator*() { return *link_; }
  link* operator->() { return link_.get(); }

  // Waits until the daemon has received n messages.
  bool waitForMessages(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing::kPromptly, [&] { return got_.size() >= n; });
  }

  // Closes the link and returns what the daemon received.
  std::vector<std::string> received() {
    link_->close();
    server_.join();
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
  RawWsServer server_;
  std::unique_ptr<link> link_;
};

// A memory writer that tells when its first write has been made.
class SignallingWriter : public ByteWriter {
 public:
  Error write(std::string_view data) override {
    Error err = inner.write(data);
    if (!signalled_) {
      signalled_ = true;
      wrote.set_value();
    }
    return err;
  }
  MemWriter inner;
  std::promise<void> wrote;

 private:
  bool signalled_ = false;
};

json::FieldMap event(const std::string& text) {
  auto m = json::readFieldMap(text);
  EXPECT_FALSE(m.err) << m.err.text();
  return std::move(m.value);
}

// An event whose deliver message is just above the frame limit.
std::string oversizedEvent(const std::string& handoverMember) {
  return R"({"type":"event","event":"browser.session.deliver","id":9,)" + handoverMember +
         R"("bundle":")" + std::string(maxFrameBytes, 'b') + "\"}";
}

TEST(ForwardDeliverTest, WritesTheDeliverMessageAsOneFrame) {
  LoopbackLink l;
  MemWriter out, logw;
  const Logf logf(logw);
  const json::FieldMap ev = event(
      R"({"type":"event","event":"browser.session.deliver","id":7,"handover_id":"h1","K":[1, 2],"ID":1})");
  ASSERT_FALSE(forwardDeliver(*l, ev, out, logf));
  ASSERT_EQ(out.writes().size(), 1u);
  EXPECT_EQ(out.writes()[0], frameOf(R"({"ID":1,"K":[1,2],"handover_id":"h1","type":"deliver"})"));
  EXPECT_TRUE(l.received().empty());
  EXPECT_TRUE(logw.writes().empty());
}

TEST(ForwardDeliverTest, AnOversizedBundleIsReportedToTheDaemonWithItsHandoverId) {
  struct Case {
    std::string member;  // the event's "handover_id" member, with its comma
    std::string reported;
  } cases[] = {
      {R"("handover_id":"h-1",)", "h-1"},
      {R"("handover_id":"h\"2\u00e9",)", "h\\\"2\xc3\xa9"},  // unescaped, then written again
      {"", ""},
      {R"("handover_id":7,)", ""},
      {R"("handover_id":null,)", ""},
      {R"("handover_id":["h-1"],)", ""},
  };
  for (const Case& c : cases) {
    LoopbackLink l;
    MemWriter out, logw;
    const Logf logf(logw);
    EXPECT_FALSE(forwardDeliver(*l, event(oversizedEvent(c.member)), out, logf)) << c.member;
    EXPECT_TRUE(out.writes().empty()) << c.member;
    EXPECT_EQ(logw.data(), "omrel-bridge: a session bundle was too large for native messaging\n");
    const auto got = l.received();
    ASSERT_EQ(got.size(), 1u) << c.member;
    EXPECT_EQ(got[0], kTooLarge + c.reported +
                          R"(","id":1,"type":"browser.session.applied"})"
                          "\n");
  }
}

TEST(ForwardDeliverTest, AKeptFrameBufferCarriesNothingFromOneBundleToTheNext) {
  // One buffer through bundles of every size: each frame is exactly its own
  // bundle, and a buffer grown for an oversized bundle is not kept.
  LoopbackLink l;
  MemWriter out, logw;
  const Logf logf(logw);
  const std::string full(maxFrameBytes - 64, 'f');
  const struct Case {
    std::string event;
    std::string frame;  // the payload written; empty: none
  } cases[] = {
      {R"({"type":"event","id":1,"b":")" + full + "\"}",
       R"({"b":")" + full + R"(","type":"deliver"})"},
      {R"({"type":"event","id":2,"b":"x"})", R"({"b":"x","type":"deliver"})"},
      {oversizedEvent(R"("handover_id":"h",)"), ""},
      {R"({"type":"event","c":[]})", R"({"c":[],"type":"deliver"})"},
      {"{}", R"({"type":"deliver"})"},
  };
  ByteBuffer frame;
  frame.append("left over from an earlier use");
  for (const Case& c : cases) {
    const size_t before = out.writes().size();
    ASSERT_FALSE(forwardDeliver(*l, event(c.event), out, logf, frame));
    ASSERT_EQ(out.writes().size(), before + (c.frame.empty() ? 0 : 1)) << c.frame.substr(0, 40);
    if (!c.frame.empty()) {
      EXPECT_EQ(out.writes().back(), frameOf(c.frame));
    }
    EXPECT_LE(frame.capacity(), keptBufferBytes);
  }
}

TEST(ForwardDeliverTest, FailsOnlyWhenStandardOutputFails) {
  LoopbackLink l;
  MemWriter out, logw;
  out.failFrom(0, errEOF);
  const Logf logf(logw);
  const json::FieldMap small = event(R"({"type":"event","handover_id":"h"})");
  EXPECT_EQ(forwardDeliver(*l, small, out, logf), errEOF);
  // An oversized bundle never reaches the writer; a failed report is ignored.
  l->close();
  EXPECT_FALSE(forwardDeliver(*l, event(oversizedEvent(R"("handover_id":"h",)")), out, logf));
}

TEST(ForwardAppliedTest, SendsOnlyAWellFormedAppliedMessage) {
  struct Case {
    std::string frame;
    std::optional<std::string> sent;
  } cases[] = {
      {R"({"type":"applied","handover_id":"h1","applied":5})",
       R"({"applied":5,"handover_id":"h1","id":1,"type":"browser.session.applied"})"},
      {R"({"type":"applied","handover_id":"h1","applied":0,"error":"e"})",
       R"({"applied":0,"error":"e","handover_id":"h1","id":1,"type":"browser.session.applied"})"},
      {R"({"type":"applied","applied":5})", std::nullopt},
      {R"({"type":"applied","handover_id":"","applied":5})", std::nullopt},
      {R"({"type":"applied","handover_id":"h1","applied":"5"})", std::nullopt},
      {R"({"type":"Applied","handover_id":"h1","applied":5})", std::nullopt},
      {R"({"type":"applied","handover_id":"h1")", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const Case& c : cases) {
    LoopbackLink l;
    EXPECT_FALSE(forwardApplied(*l, c.frame)) << c.frame;
    const auto got = l.received();
    if (c.sent) {
      ASSERT_EQ(got.size(), 1u) << c.frame;
      EXPECT_EQ(got[0], *c.sent + "\n");
    } else {
      EXPECT_TRUE(got.empty()) << c.frame;
    }
  }
}

TEST(ForwardAppliedTest, AnAppliedFrameThatFailsToSendIsAnError) {
  LoopbackLink l;
  l->close();
  const Error err = forwardApplied(*l, R"({"type":"applied","handover_id":"h1","applied":1})");
  EXPECT_TRUE(err) << "a closed link cannot send";
}

// serve over a loopback link whose reader is played by the test: events and
// done are fed by hand.
class ServeTest : public ::testing::Test {
 protected:
  ServeResult serveNow() { return serve(ctx_.get_token(), *l_, frames_, out_, logf_); }

  LoopbackLink l_;
  FrameChan frames_{4};
  std::stop_source ctx_;
  MemWriter out_, logw_;
  const Logf logf_{logw_};
};

TEST_F(ServeTest, TheEndOfInputEndsTheRunLoggingOnlyAFailure) {
  struct Case {
    std::optional<Error> err;  // nullopt: the channel is closed
    std::string log;
  } cases[] = {
      {std::nullopt, ""},
      {errEOF, ""},
      {Error::wrap("", errFrameTooLarge, " (2000000 bytes announced)"),
       "omrel-bridge: native messaging input ended: native messaging frame is larger than 1 MiB "
       "(2000000 bytes announced)\n"},
      {errUnexpectedEOF, "omrel-bridge: native messaging input ended: unexpected EOF\n"},
  };
  for (const Case& c : cases) {
    FrameChan frames(1);
    MemWriter logw;
    if (c.err) {
      ASSERT_TRUE(frames.send(inFrame{"", *c.err}));
    } else {
      frames.close();
    }
    const ServeResult r = serve(ctx_.get_token(), *l_, frames, out_, Logf(logw));
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.reason, "");
    EXPECT_EQ(logw.data(), c.log);
  }
}

TEST_F(ServeTest, RelaysEventsAndAppliedFramesUntilTheConnectionEnds) {
  SignallingWriter out;
  std::future<void> wrote = out.wrote.get_future();
  std::optional<ServeResult> r;
  std::thread relay([&] { r = serve(ctx_.get_token(), *l_, frames_, out, logf_); });
  ASSERT_TRUE(l_->events.send(event(R"({"type":"event","event":"e","id":1,"handover_id":"h"})")));
  EXPECT_EQ(wrote.wait_for(testing::kPromptly), std::future_status::ready);
  ASSERT_TRUE(frames_.send(inFrame{"not json", {}}));
  ASSERT_TRUE(frames_.send(inFrame{R"({"type":"applied","handover_id":"h","applied":2})", {}}));
  EXPECT_TRUE(l_.waitForMessages(1));
  ASSERT_TRUE(l_->done.send(Error::make("websocket: close 1001 (going away)")));
  relay.join();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->closed);
  EXPECT_EQ(r->reason, "websocket: close 1001 (going away)");
  EXPECT_EQ(out.inner.data(), frameOf(R"({"handover_id":"h","type":"deliver"})"));
  const auto got = l_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], R"({"applied":2,"handover_id":"h","id":1,"type":"browser.session.applied"})"
                    "\n");
  EXPECT_TRUE(logw_.writes().empty());
}

TEST_F(ServeTest, AnAppliedFrameThatFailsToSendLosesTheConnection) {
  l_->close();
  ASSERT_TRUE(frames_.send(inFrame{R"({"type":"applied","handover_id":"h","applied":2})", {}}));
  const ServeResult r = serveNow();
  EXPECT_FALSE(r.closed);
  EXPECT_EQ(r.reason, l_->sendApplied("h", 2, "").text());
  EXPECT_NE(r.reason, "");
}

TEST_F(ServeTest, FailingStandardOutputOrCancellationEndsTheRun) {
  out_.failFrom(0, errEOF);
  ASSERT_TRUE(l_->events.send(event(R"({"type":"event","handover_id":"h"})")));
  ServeResult r = serveNow();
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.reason, "");

  ctx_.request_stop();
  r = serveNow();
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.reason, "");
  EXPECT_TRUE(logw_.writes().empty());
}

}  // namespace
}  // namespace omrel
