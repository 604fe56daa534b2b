#include "daemon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <functional>
#include <mutex>
#include "reader.h"
#include "peer_test_util.h"

namespace omrel {
namespace {

using testing::RawConn;
using testing::RawServer;
using testing::serverFrame;

// Reads the client's next text frame's payload ("" when none arrives).
std::string nextRequest(RawConn& c) {
  auto f = c.readFrame();
  return f.status == ws::FrameParser::FrameParse::Status::frame ? f.payload : std::string();
}

std::string replyTo(int id, std::string_view result) {
  return serverFrame(true, ws::opText,
                     "{\"id\":" + std::to_string(id) + ",\"result\":" + std::string(result) +
                         ",\"type\":\"result\"}");
}

// Accepts the handshake and answers hello with helloResult; when attach is
// true, answers the attach request too.
void greet(RawConn& c, std::string_view helloResult, bool attach, std::vector<std::string>* seen) {
  c.write(testing::upgradeResponse(c.readRequest()));
  seen->push_back(nextRequest(c));
  c.write(replyTo(1, helloResult));
  if (!attach) return;
  seen->push_back(nextRequest(c));
  c.write(replyTo(2, "{}"));
}

// The log stream, written by the reader task while the test reads it.
class LockedLog : public ByteWriter {
 public:
  Error write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(data);
    return {};
  }
  std::string data() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

struct Dialed {
  Result<std::shared_ptr<link>> dialed;
  std::string log;
};

Dialed dial(const std::string& addr, attachInfo info = {"chrome", "1.0", "UA"}) {
  auto logw = std::make_shared<LockedLog>();
  Dialed d{dialDaemon({}, addr, info, Logf(*logw)), {}};
  d.log = logw->data();
  return d;
}

TEST(DialDaemonTest, VersionCheckAcceptsHigherAndRefusesLowerOrMissing) {
  struct Case {
    std::string result;
    std::string err;  // empty: accepted
  } cases[] = {
      {"{\"protocol\":3}", ""},
      {"{\"protocol\":2,\"extra\":true}", ""},
      {"{\"protocol\":1}", "the daemon speaks protocol 1, the bridge needs 2"},
      {"{}", "the daemon speaks protocol 0, the bridge needs 2"},
      {"null", "the daemon speaks protocol 0, the bridge needs 2"},
      {"{\"protocol\":\"3\"}", "the daemon speaks protocol 0, the bridge needs 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    std::vector<std::string> seen;
    RawServer server([&](RawConn& conn) {
      greet(conn, c.result, c.err.empty(), &seen);
      conn.readToEnd();
    });
    auto d = dial(server.address());
    if (c.err.empty()) {
      ASSERT_FALSE(d.dialed.err) << d.dialed.err.text();
      EXPECT_EQ(d.dialed.value->protocol, c.result.find(":3") != std::string::npos ? 3 : 2);
      d.dialed.value->close();
    } else {
      EXPECT_EQ(d.dialed.err.text(), c.err);
    }
    server.join();
    EXPECT_EQ(seen[0], "{\"client\":\"omrel-bridge\",\"id\":1,\"protocols\":[2],\"type\":\"hello\"}\n");
  }
}

TEST(DialDaemonTest, AMissingResultIsTheVersionError) {
  RawServer server([](RawConn& c) {
    c.write(testing::upgradeResponse(c.readRequest()));
    (void)nextRequest(c);
    c.write(serverFrame(true, ws::opText, R"({"id":1,"type":"result"})"));
    c.readToEnd();
  });
  EXPECT_EQ(dial(server.address()).dialed.err.text(),
            "the daemon speaks protocol 0, the bridge needs 2");
}

TEST(DialDaemonTest, AnEventBeforeTheHelloReplyIsDroppedAndEmptyFieldsAreSent) {
  std::vector<std::string> seen;
  RawServer server([&](RawConn& c) {
    c.write(testing::upgradeResponse(c.readRequest()));
    seen.push_back(nextRequest(c));
    c.write(serverFrame(true, ws::opText,
                        R"({"type":"event","event":"browser.session.deliver","handover_id":"x"})"));
    c.write(replyTo(1, "{\"protocol\":2}"));
    seen.push_back(nextRequest(c));
    c.write(replyTo(2, "{}"));
    c.readToEnd();
  });
  auto d = dial(server.address(), {"chrome", "", ""});
  ASSERT_FALSE(d.dialed.err) << d.dialed.err.text();
  d.dialed.value->close();
  server.join();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1],
            "{\"browser\":\"chrome\",\"extension_version\":\"\",\"id\":2,"
            "\"type\":\"browser.bridge.attach\",\"user_agent\":\"\"}\n");
}

TEST(DialDaemonTest, GreetingStagesFailWithTheirOwnPrefix) {
  struct Case {
    std::string name;
    std::function<void(RawConn&)> script;
    std::string prefix;
  } cases[] = {
      {"refused handshake",
       [](RawConn& c) {
         (void)c.readRequest();
         c.write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
       },
       "connect to the daemon at "},
      {"hello refused",
       [](RawConn& c) {
         c.write(testing::upgradeResponse(c.readRequest()));
         (void)nextRequest(c);
         c.write(serverFrame(true, ws::opText, R"({"id":1,"type":"error","error":{"code":"E","message":"no"}})"));
         c.readToEnd();
       },
       "greet the daemon: E: no"},
      {"attach refused",
       [](RawConn& c) {
         c.write(testing::upgradeResponse(c.readRequest()));
         (void)nextRequest(c);
         c.write(replyTo(1, "{\"protocol\":2}"));
         (void)nextRequest(c);
         c.write(serverFrame(true, ws::opText, R"({"id":2,"type":"error"})"));
         c.readToEnd();
       },
       "attach to the daemon: the daemon refused without saying why"},
      {"connection lost in the greeting",
       [](RawConn& c) {
         c.write(testing::upgradeResponse(c.readRequest()));
         (void)nextRequest(c);
       },
       "greet the daemon: websocket: close 1006 (abnormal closure): unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.script);
    auto d = dial(server.address());
    ASSERT_TRUE(d.dialed.err);
    EXPECT_EQ(d.dialed.err.text().rfind(c.prefix, 0), 0u) << d.dialed.err.text();
    if (c.name == "refused handshake") {
      EXPECT_EQ(d.dialed.err.text(), "connect to the daemon at " + server.address() +
                                       ": websocket: bad handshake");
    }
  }
}

TEST(DialDaemonTest, NothingListeningIsAConnectError) {
  std::string addr;
  {
    auto l = TcpListener::listen("127.0.0.1:0");
    ASSERT_FALSE(l.err);
    addr = l.value.address();
  }
  auto d = dial(addr);
  EXPECT_EQ(d.dialed.err.text().rfind("connect to the daemon at " + addr + ": ", 0), 0u)
      << d.dialed.err.text();
}

TEST(DialDaemonTest, AnAttachReplyLaterThanTheGreetingDeadlineFails) {
  RawServer server([](RawConn& c) {
    c.write(testing::upgradeResponse(c.readRequest()));
    (void)nextRequest(c);
    c.write(replyTo(1, "{\"protocol\":2}"));
    (void)nextRequest(c);
    c.readToEnd();  // never answers; the bridge gives up and hangs up
  });
  const auto start = Clock::now();
  auto d = dial(server.address());
  EXPECT_EQ(d.dialed.err.text().rfind("attach to the daemon: ", 0), 0u) << d.dialed.err.text();
  EXPECT_NE(d.dialed.err.text().find("i/o timeout"), std::string::npos) << d.dialed.err.text();
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(4900));
}

// A greeted link whose server side then runs script.
struct Established {
  explicit Established(std::function<void(RawConn&)> script)
      : server([script](RawConn& c) {
          std::vector<std::string> seen;
          greet(c, "{\"protocol\":2}", true, &seen);
          script(c);
        }) {
    auto d = dialDaemon({}, server.address(), {"chrome", "", ""}, Logf(log));
    l = std::move(d.value);
  }
  LockedLog log;
  RawServer server;
  std::shared_ptr<link> l;
};

TEST(ReaderTest, DeliveryEventsArriveAsFieldMapsAndEverythingElseIsIgnored) {
  Established e([](RawConn& c) {
    c.write(serverFrame(true, ws::opText, R"({"type":"Event","event":"browser.session.deliver"})"));
    c.write(serverFrame(true, ws::opText, R"({"type":"event","event":"browser.session.other"})"));
    c.write(serverFrame(true, ws::opText, R"({"type":"error","id":3})"));
    c.write(serverFrame(true, ws::opText, R"({"type":"error","id":4,"error":{"code":"C1","message":"M"}})"));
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
      {"K", "[ 1 , {\"a\":\"b\"} ]"},
      {"event", "\"browser.session.deliver\""},
      {"handover_id", "\"h\""},
      {"id", "9"},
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
  Established e([](RawConn& c) {
    for (int i = 0; i < 5; ++i) {
      c.write(serverFrame(true, ws::opText,
                          R"({"type":"event","event":"browser.session.deliver","n":)" +
                              std::to_string(i) + "}"));
    }
    c.readToEnd();
  });
  ASSERT_NE(e.l, nullptr);
  // Released while up to four events wait in events and a fifth is being
  // handed over, the reader ends at once and never reads again: closing the
  // connection afterwards puts nothing on done.
  e.l->stop.request_stop();
  auto doneWithin = [&](std::chrono::milliseconds d) {
    bool got = false;
    Select sel;
    sel.recv(e.l->done, [&](std::optional<Error>) { got = true; })
        .deadline(deadlineAfter(d), [] {});
    sel.wait();
    return got;
  };
  EXPECT_FALSE(doneWithin(std::chrono::milliseconds(300)));
  e.l->ws->closeNow();
  EXPECT_FALSE(doneWithin(std::chrono::milliseconds(300)));
}

TEST(ReaderTest, ClosingTheLinkEndsABlockedReadPromptly) {
  Established e([](RawConn& c) { c.readToEnd(); });
  ASSERT_NE(e.l, nullptr);
  e.l->close();
  auto done = e.l->done.recv();
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(*done);
}

}  // namespace
}  // namespace omrel
