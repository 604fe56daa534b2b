/*
 * Tests link against a scripted server. The tests cover request numbering and the wire form of
 * requests, ids used up by failed sends, whole writes from concurrent senders, and exchange's
 * reply matching and error texts. They also cover how exchange ends when the connection does, and
 * the capacities of the channels. dialLink builds a link directly over WebSocket::dial, with no
 * greeting and no reader task, so each test drives the link's methods itself and is the
 * connection's only reader.
 */
#include "daemon/link.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "daemon/protocol.h"
#include "testing/raw_ws_server.h"

namespace omrel {
namespace {

using std::chrono::milliseconds;
using testing::RawWsConn;
using testing::RawWsServer;
using testing::readMessage;
using testing::serverFrame;
using testing::upgradeResponse;

// Dials /ws/control with a short deadline. The link gets the connection and nothing is sent yet.
std::unique_ptr<link> dialLink(const RawWsServer& server) {
  auto [ws, err] =
      WebSocket::dial(server.address(), "/ws/control", deadlineAfter(testing::kPromptly));
  EXPECT_FALSE(err) << err.text();
  return std::make_unique<link>(std::move(ws));
}

// nextID starts at 0 and each send increments it before writing, so the ids are 1, 2 and 3, with
// sendApplied sharing the same count. The expected texts show keys written in sorted order and
// each message ending in a newline.
TEST(LinkSendTest, NumbersRequestsFromOneAndWritesThemWhole) {
  std::vector<std::string> got;
  RawWsServer server([&](RawWsConn& c) {
    c.write(upgradeResponse(c.readRequest()));
    for (int i = 0; i < 3; i++) got.push_back(readMessage(c));
  });
  auto l = dialLink(server);
  EXPECT_EQ(l->nextID, 0);
  EXPECT_EQ(l->send(typeHello, helloParams()).value, 1);
  EXPECT_EQ(l->send(typeAttach, attachParams({"chrome", "1", ""})).value, 2);
  EXPECT_FALSE(l->sendApplied("H", 3, ""));
  EXPECT_EQ(l->nextID, 3);
  server.join();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0],
            "{\"client\":\"omrel-bridge\",\"id\":1,\"protocols\":[2],\"type\":\"hello\"}\n");
  EXPECT_EQ(got[1],
            "{\"browser\":\"chrome\",\"extension_version\":\"1\",\"id\":2,\"type\":\"browser."
            "bridge.attach\","
            "\"user_agent\":\"\"}\n");
  EXPECT_EQ(
      got[2],
      "{\"applied\":3,\"handover_id\":\"H\",\"id\":3,\"type\":\"browser.session.applied\"}\n");
}

// The "error" key appears only for a non-empty errText; "applied" is written even when it is 0.
TEST(LinkSendTest, SendAppliedCarriesTheErrorOnlyWhenThereIsOne) {
  std::vector<std::string> got;
  RawWsServer server([&](RawWsConn& c) {
    c.write(upgradeResponse(c.readRequest()));
    for (int i = 0; i < 2; i++) got.push_back(readMessage(c));
  });
  auto l = dialLink(server);
  EXPECT_FALSE(l->sendApplied("h-1", 0, "session bundle is too large for native messaging"));
  EXPECT_FALSE(l->sendApplied("h-2", 5, ""));
  server.join();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0],
            "{\"applied\":0,\"error\":\"session bundle is too large for native messaging\","
            "\"handover_id\":\"h-1\",\"id\":1,\"type\":\"browser.session.applied\"}\n");
  EXPECT_EQ(
      got[1],
      "{\"applied\":5,\"handover_id\":\"h-2\",\"id\":2,\"type\":\"browser.session.applied\"}\n");
}

// After close, stop is requested and the socket is gone. send returns id 0 with errClosed, yet
// nextID still moves to 1, then to 2, and the next write returns the same error.
TEST(LinkSendTest, AFailedWriteUsesUpItsIdAndTheErrorSticks) {
  RawWsServer server([](RawWsConn& c) {
    c.write(upgradeResponse(c.readRequest()));
    c.readToEnd();
  });
  auto l = dialLink(server);
  l->close();
  auto [id, err] = l->send(typeHello, helloParams());
  EXPECT_EQ(id, 0);
  EXPECT_TRUE(err.is(errClosed)) << err.text();
  EXPECT_EQ(l->nextID, 1);
  EXPECT_EQ(l->sendApplied("H", 1, ""), err);
  EXPECT_EQ(l->nextID, 2);
  EXPECT_TRUE(l->stop.stop_requested());
}

// A Raw value that is not JSON fails encoding, but its id 1 is used up, so the next request gets
// 2.
TEST(LinkSendTest, ARequestThatCannotBeEncodedUsesUpItsId) {
  RawWsServer server([](RawWsConn& c) {
    c.write(upgradeResponse(c.readRequest()));
    c.readToEnd();
  });
  auto l = dialLink(server);
  auto [id, err] = l->send("x", {{"raw", json::Raw{"not json"}}});
  EXPECT_EQ(id, 0);
  EXPECT_TRUE(err);
  EXPECT_EQ(l->send("x", {}).value, 2);
  l->close();
}

// Two threads each send 50 requests of three frames. Every message read must parse, which fails if
// frames of two writes mix, and the ids must be exactly 1 to 100 with none repeated.
TEST(LinkSendTest, ConcurrentSendsNeverInterleave) {
  constexpr int kPerThread = 50;
  const std::string big(9000, 'b');  // three frames per request
  std::vector<std::string> got;
  RawWsServer server([&](RawWsConn& c) {
    c.write(upgradeResponse(c.readRequest()));
    for (int i = 0; i < 2 * kPerThread; i++) got.push_back(readMessage(c));
  });
  auto l = dialLink(server);
  auto sender = [&] {
    for (int i = 0; i < kPerThread; i++) EXPECT_FALSE(l->send("x", {{"pad", big}}).err);
  };
  std::thread a(sender), b(sender);
  a.join();
  b.join();
  server.join();
  std::set<int64_t> ids;
  for (const std::string& m : got) {
    auto [f, err] = parseWireFrame(m);
    ASSERT_FALSE(err) << m.substr(0, 80);
    ids.insert(f.ID);
  }
  EXPECT_EQ(ids.size(), size_t{2 * kPerThread});
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), 2 * kPerThread);
}

// A daemon that answers the first request with the given messages, in order.
RawWsServer answering(std::vector<std::string> replies, std::string* request = nullptr) {
  // All reply frames go out in one write, so they arrive together. readToEnd then keeps the
  // connection open until the link closes it.
  return RawWsServer([replies = std::move(replies), request](RawWsConn& c) {
    c.write(upgradeResponse(c.readRequest()));
    std::string r = readMessage(c);
    if (request) *request = r;
    std::string wire;
    for (const std::string& m : replies) wire += serverFrame(true, ws::opText, m);
    c.write(wire);
    c.readToEnd();
  });
}

// Skipped in order: non-JSON, an event even though its id is 1, id 2, a string id, a string error,
// an array. The first reply with id 1 returns its raw result, and "too late" is never read.
TEST(LinkExchangeTest, SkipsWhatIsNotTheReplyAndReturnsTheFirstMatch) {
  std::string request;
  RawWsServer server = answering(
      {
          "not json at all",
          R"({"type":"event","event":"browser.session.deliver","id":1,"handover_id":"h"})",
          R"({"id":2,"type":"result","result":"someone else's"})",
          R"({"id":"1","type":"result"})",
          R"({"id":1,"type":"result","error":"a string"})",
          R"([1,2])",
          R"({"id":1,"type":"result","result":{"protocol":2}})",
          R"({"id":1,"type":"result","result":"too late"})",
      },
      &request);
  auto l = dialLink(server);
  auto [result, err] = l->exchange(typeHello, helloParams());
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(result, R"({"protocol":2})");
  EXPECT_EQ(request,
            "{\"client\":\"omrel-bridge\",\"id\":1,\"protocols\":[2],\"type\":\"hello\"}\n");
  l->close();
}

// A type "error" with no error object gives a fixed text. An error object, even on a "result", is
// reported as "code: message".
TEST(LinkExchangeTest, ReturnsTheErrorOfAnErrorReply) {
  struct Case {
    const char* reply;
    const char* err;
  } cases[] = {
      {R"({"id":1,"type":"error"})", "the daemon refused without saying why"},
      {R"({"id":1,"type":"result","error":{"code":"C","message":"M"}})", "C: M"},
      {R"({"id":1,"type":"error","error":{"code":"bad_request","message":"no such thing"}})",
       "bad_request: no such thing"},
  };
  for (const Case& c : cases) {
    RawWsServer server = answering({c.reply});
    auto l = dialLink(server);
    EXPECT_EQ(l->exchange(typeHello, helloParams()).err.text(), c.err);
    l->close();
  }
}

// Both replies are unparsable and are skipped. Only the caller's 200 ms read deadline ends
// exchange, with errTimeout and not before the deadline.
TEST(LinkExchangeTest, AnUnparsableReplyIsSkippedUntilTheReadDeadline) {
  RawWsServer server =
      answering({R"({"id":1,"type":"result","error":"refused"})", R"({"id":"1","type":"result"})"});
  auto l = dialLink(server);
  const Deadline d = deadlineAfter(milliseconds(200));
  l->ws->setReadDeadline(d);
  auto [result, err] = l->exchange(typeHello, helloParams());
  EXPECT_TRUE(err.is(errTimeout)) << err.text();
  EXPECT_GE(Clock::now(), d);
  l->close();
}

// The first case has the server return after reading the request, so the read meets EOF, reported
// as close 1006. The second case closes from this thread while exchange runs on another.
TEST(LinkExchangeTest, ReturnsTheReadErrorWhenTheConnectionEnds) {
  {
    // The daemon goes away.
    RawWsServer server([](RawWsConn& c) {
      c.write(upgradeResponse(c.readRequest()));
      (void)readMessage(c);
    });
    auto l = dialLink(server);
    EXPECT_EQ(l->exchange(typeHello, helloParams()).err.text(),
              "websocket: close 1006 (abnormal closure): unexpected EOF");
  }
  {
    // The owner closes the link while exchange waits.
    RawWsServer server([](RawWsConn& c) {
      c.write(upgradeResponse(c.readRequest()));
      c.readToEnd();
    });
    auto l = dialLink(server);
    Error err;
    std::thread t([&] { err = l->exchange(typeHello, helloParams()).err; });
    l->close();
    t.join();
    // Either the request or the read meets the closed connection.
    EXPECT_TRUE(err.is(errClosed)) << err.text();
  }
}

// events takes 4 maps without a reader. A fifth send with an already-stopped token fails because
// the channel is full, and done holds 1. Only close requests stop.
TEST(LinkTest, TheChannelsHaveTheirCapacities) {
  RawWsServer server([](RawWsConn& c) {
    c.write(upgradeResponse(c.readRequest()));
    c.readToEnd();
  });
  auto l = dialLink(server);
  for (int i = 0; i < 4; i++) EXPECT_TRUE(l->events.send(json::readFieldMap("{}").value));
  std::stop_source cancelled;
  cancelled.request_stop();
  EXPECT_FALSE(l->events.send(json::readFieldMap("{}").value, cancelled.get_token()));  // full
  EXPECT_TRUE(l->done.send(Error::make("end")));
  EXPECT_FALSE(l->done.send(Error::make("more"), cancelled.get_token()));  // full
  EXPECT_FALSE(l->stop.stop_requested());
  l->close();
  EXPECT_TRUE(l->stop.stop_requested());
}

}  // namespace
}  // namespace omrel
