#include "daemon/reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/dial.h"
#include "testing/daemon_peer.h"
#include "testing/raw_ws_server.h"

namespace omrel {
namespace {

using testing::greet;
using testing::LockedLog;
using testing::RawWsConn;
using testing::RawWsServer;
using testing::serverFrame;

// A greeted link whose server side then runs script.
struct Established {
  explicit Established(std::function<void(RawWsConn&)> script)
      : server([script](RawWsConn& c) {
          std::vector<std::string> seen;
          greet(c, "{\"protocol\":2}", true, &seen);
          script(c);
        }) {
    auto d = dialDaemon({}, server.address(), {"chrome", "", ""}, Logf(log));
    l = std::move(d.value);
  }
  LockedLog log;
  RawWsServer server;
  std::shared_ptr<link> l;
};

TEST(ReaderTest, DeliveryEventsArriveAsFieldMapsAndEverythingElseIsIgnored) {
  Established e([](RawWsConn& c) {
    c.write(serverFrame(true, ws::opText, R"({"type":"Event","event":"browser.session.deliver"})"));
    c.write(serverFrame(true, ws::opText, R"({"type":"event","event":"browser.session.other"})"));
    c.write(serverFrame(true, ws::opText, R"({"type":"error","id":3})"));
    c.write(serverFrame(true, ws::opText,
                        R"({"type":"error","id":4,"error":{"code":"C1","message":"M"}})"));
    c.write(serverFrame(true, ws::opText,
                        R"({"type":"event","event":"browser.session.deliver","id":9,)"
                        R"("handover_id":"h","K": [ 1 , {"a":"b"} ]})"));
    c.readToEnd();
  });
  ASSERT_NE(e.l, nullptr);
  auto ev = e.l->events.recv();
  ASSERT_TRUE(ev.has_value());
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& [k, v] : *ev) got.emplace_back(k, v);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"K", "[ 1 , {\"a\":\"b\"} ]"}, {"event", "\"browser.session.deliver\""},
      {"handover_id", "\"h\""},       {"id", "9"},
      {"type", "\"event\""},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(e.log.data(), "omrel-bridge: daemon refused a request: C1\n");
  e.l->close();
  auto done = e.l->done.recv();
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(*done);
}

TEST(ReaderTest, StopWhileEventsArePendingEndsTheTaskWithoutDone) {
  Established e([](RawWsConn& c) {
    for (int i = 0; i < 5; ++i) {
      c.write(serverFrame(
          true, ws::opText,
          R"({"type":"event","event":"browser.session.deliver","n":)" + std::to_string(i) + "}"));
    }
    c.readToEnd();
  });
  ASSERT_NE(e.l, nullptr);
  // Released while up to four events wait in events and a fifth is being
  // handed over, the reader hands nothing more over and only drops what
  // arrives: closing the connection afterwards puts nothing on done.
  e.l->stop.request_stop();
  auto doneWithin = [&](std::chrono::milliseconds d) {
    bool got = false;
    Select sel;
    sel.recv(e.l->done, [&](std::optional<Error>) { got = true; }).deadline(deadlineAfter(d), [] {
    });
    sel.wait();
    return got;
  };
  EXPECT_FALSE(doneWithin(std::chrono::milliseconds(300)));
  e.l->ws->closeNow();
  EXPECT_FALSE(doneWithin(std::chrono::milliseconds(300)));
}

TEST(ReaderTest, EachEventHoldsOnlyItsOwnMessageWhateverCameBefore) {
  // The reader reads every message into one buffer: a long message, one
  // above the size the buffer is kept at, then shorter ones, each must come
  // through as exactly itself.
  const size_t sizes[] = {900 << 10, 2 << 20, 10, 0, 300 << 10, 5};
  auto message = [](size_t i, size_t n) {
    return R"({"type":"event","event":"browser.session.deliver","n":)" + std::to_string(i) +
           R"(,"b":")" + std::string(n, static_cast<char>('a' + i)) + "\"}";
  };
  Established e([&](RawWsConn& c) {
    for (size_t i = 0; i < std::size(sizes); ++i) {
      c.write(serverFrame(true, ws::opText, message(i, sizes[i])));
    }
    c.readToEnd();
  });
  ASSERT_NE(e.l, nullptr);
  for (size_t i = 0; i < std::size(sizes); ++i) {
    auto ev = e.l->events.recv();
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->size(), 4u);
    EXPECT_EQ(ev->find("n"), std::to_string(i));
    std::string quoted(sizes[i] + 2, static_cast<char>('a' + i));
    quoted.front() = quoted.back() = '"';
    EXPECT_EQ(ev->find("b"), quoted) << "message " << i;
  }
  e.l->close();
}

TEST(ReaderTest, ClosingTheLinkEndsABlockedReadPromptly) {
  Established e([](RawWsConn& c) { c.readToEnd(); });
  ASSERT_NE(e.l, nullptr);
  e.l->close();
  auto done = e.l->done.recv();
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(*done);
}

}  // namespace
}  // namespace omrel
