/*
 * Tests dialDaemon and greetDaemon against a scripted in-process WebSocket server that plays the
 * daemon's side of the upgrade, the hello exchange and the attach. The tests check the requests
 * the bridge wrote and the exact error text of each failing stage. The owner lookup is replaced
 * with setDaemonOwnerLookup around one dial and put back with nullptr right after it, before any
 * assertion, so later tests get the real lookup again. Most scripts end with readToEnd, which
 * keeps the server's side open until the bridge ends the connection.
 */
#include "daemon/dial.h"

#include <gtest/gtest.h>

#include <semaphore>
#include <string>
#include <vector>

#include "testing/daemon_peer.h"
#include "testing/raw_ws_server.h"

namespace omrel {
namespace {

using testing::greet;
using testing::LockedLog;
using testing::nextRequest;
using testing::RawWsConn;
using testing::RawWsServer;
using testing::replyTo;
using testing::serverFrame;

// Pairs the dial's result with what was logged through logf, so a test can check both.
struct Dialed {
  Result<std::shared_ptr<link>> dialed;
  std::string log;
};

// Dials with a default stop_token that is never stopped, and takes the log as it stands when
// dialDaemon returns.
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
  // Protocols 3 and 2 are accepted, and extra fields are ignored. 1 is refused, and an empty
  // object, null and a string "3" are all read as protocol 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    std::vector<std::string> seen;
    RawWsServer server([&](RawWsConn& conn) {
      greet(conn, c.result, c.err.empty(), &seen);
      conn.readToEnd();
    });
    auto d = dial(server.address());
    if (c.err.empty()) {
      ASSERT_FALSE(d.dialed.err) << d.dialed.err.text();
      // Worked cases: "{\"protocol\":3}" contains ":3", so 3 is expected;
      // "{\"protocol\":2,\"extra\":true}" has no ":3", so 2 is expected.
      EXPECT_EQ(d.dialed.value->protocol, c.result.find(":3") != std::string::npos ? 3 : 2);
      d.dialed.value->close();
    } else {
      EXPECT_EQ(d.dialed.err.text(), c.err);
    }
    server.join();
    // Whether the version is then accepted or refused, the first request is always the hello, with
    // id 1 and protocols [2].
    EXPECT_EQ(seen[0],
              "{\"client\":\"omrel-bridge\",\"id\":1,\"protocols\":[2],\"type\":\"hello\"}\n");
  }
}

// A result reply without a result field reads as protocol 0, so it gives the same version error as
// an empty object.
TEST(DialDaemonTest, AMissingResultIsTheVersionError) {
  RawWsServer server([](RawWsConn& c) {
    c.write(testing::upgradeResponse(c.readRequest()));
    (void)nextRequest(c);
    c.write(serverFrame(true, ws::opText, R"({"id":1,"type":"result"})"));
    c.readToEnd();
  });
  EXPECT_EQ(dial(server.address()).dialed.err.text(),
            "the daemon speaks protocol 0, the bridge needs 2");
}

// The event arrives before the reply to id 1 and is skipped, so the greeting still succeeds.
// attachInfo's empty extension version and user agent are sent as empty strings, not left out.
TEST(DialDaemonTest, AnEventBeforeTheHelloReplyIsDroppedAndEmptyFieldsAreSent) {
  std::vector<std::string> seen;
  RawWsServer server([&](RawWsConn& c) {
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
  // Exactly two requests: the hello (id 1), then the attach (id 2).
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1],
            "{\"browser\":\"chrome\",\"extension_version\":\"\",\"id\":2,"
            "\"type\":\"browser.bridge.attach\",\"user_agent\":\"\"}\n");
}

// Each stage has its own prefix: a refused HTTP upgrade gives "connect to the daemon at ", an
// error reply to the hello gives "greet the daemon: ", and an error reply to the attach gives
// "attach to the daemon: ".
TEST(DialDaemonTest, GreetingStagesFailWithTheirOwnPrefix) {
  struct Case {
    std::string name;
    std::function<void(RawWsConn&)> script;
    std::string prefix;
  } cases[] = {
      {"refused handshake",
       [](RawWsConn& c) {
         (void)c.readRequest();
         c.write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
       },
       "connect to the daemon at "},
      {"hello refused",
       [](RawWsConn& c) {
         c.write(testing::upgradeResponse(c.readRequest()));
         (void)nextRequest(c);
         c.write(serverFrame(true, ws::opText,
                             R"({"id":1,"type":"error","error":{"code":"E","message":"no"}})"));
         c.readToEnd();
       },
       "greet the daemon: E: no"},
      {"attach refused",
       [](RawWsConn& c) {
         c.write(testing::upgradeResponse(c.readRequest()));
         (void)nextRequest(c);
         c.write(replyTo(1, "{\"protocol\":2}"));
         (void)nextRequest(c);
         c.write(serverFrame(true, ws::opText, R"({"id":2,"type":"error"})"));
         c.readToEnd();
       },
       "attach to the daemon: the daemon refused without saying why"},
      {"connection lost in the greeting",
       [](RawWsConn& c) {
         // The script returns after reading the hello, so the server drops the connection. The
         // bridge's read meets the end of the stream, reported as close 1006.
         c.write(testing::upgradeResponse(c.readRequest()));
         (void)nextRequest(c);
       },
       "greet the daemon: websocket: close 1006 (abnormal closure): unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawWsServer server(c.script);
    auto d = dial(server.address());
    ASSERT_TRUE(d.dialed.err);
    // rfind(prefix, 0) returns 0 only when the text starts with prefix.
    EXPECT_EQ(d.dialed.err.text().rfind(c.prefix, 0), 0u) << d.dialed.err.text();
    // Only the refused handshake has its whole text checked, because it holds the server's
    // address.
    if (c.name == "refused handshake") {
      EXPECT_EQ(d.dialed.err.text(),
                "connect to the daemon at " + server.address() + ": websocket: bad handshake");
    }
  }
}

// Port 0 lets the system pick a free port. Leaving the block closes the listener, so nothing
// listens at addr when dial runs.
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

TEST(GreetDaemonTest, StopsAfterTheVersionCheckWithoutAttaching) {
  struct Case {
    std::string result;
    std::string err;  // empty: accepted
  } cases[] = {
      {"{\"protocol\":3}", ""},
      {"{\"protocol\":1}", "the daemon speaks protocol 1, the bridge needs 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    std::vector<std::string> seen;
    std::string after;
    RawWsServer server([&](RawWsConn& conn) {
      // The false argument, unlike the true in the dial tests, means the script answers only the
      // hello.
      greet(conn, c.result, false, &seen);
      // Nothing more: the connection ends without an attach request.
      after = nextRequest(conn);
    });
    auto g = greetDaemon({}, server.address());
    server.join();
    EXPECT_EQ(g.err.text(), c.err);
    if (c.err.empty()) {
      // The accepted case announces 3, and greetDaemon returns it unchanged.
      EXPECT_EQ(g.value, 3);
    }
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(after, "");
  }
}

// dialTimeout (5 s) bounds both greeting replies together. The attach is never answered, so its
// read times out; 4900 ms leaves a little slack below the 5 s.
TEST(DialDaemonTest, AnAttachReplyLaterThanTheGreetingDeadlineFails) {
  RawWsServer server([](RawWsConn& c) {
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

}  // namespace
}  // namespace omrel

namespace omrel {
namespace {

// The owner lookup replaced by each answer the system can give: only a
// daemon of another account, or one whose owner cannot be found, is refused,
// and then before a byte reaches it.
TEST(DialDaemonTest, TheDaemonsOwnerIsCheckedBeforeAByteIsSent) {
  using Lookup = Result<PeerOwner> (*)(const TcpEndpoints&);
  // One answer of the owner lookup, and the error expected from it.
  struct Case {
    const char* name;
    Lookup lookup;
    std::string err;  // with "ADDR" for the daemon's address; empty: accepted
  } cases[] = {
      {"another user",
       [](const TcpEndpoints&) -> Result<PeerOwner> {
         return {{PeerOwnerKind::other, "uid 1001"}, {}};
       },
       "the daemon at ADDR belongs to another user (uid 1001)"},
      {"lookup failed",
       [](const TcpEndpoints&) -> Result<PeerOwner> {
         return {{}, Error::make("sock_diag: no such connection")};
       },
       "find the owner of the daemon at ADDR: sock_diag: no such connection"},
      {"a system account",
       [](const TcpEndpoints&) -> Result<PeerOwner> {
         return {{PeerOwnerKind::system, "uid 0"}, {}};
       },
       ""},
      {"not known",
       [](const TcpEndpoints&) -> Result<PeerOwner> {
         return {{PeerOwnerKind::unknown, "process 0"}, {}};
       },
       ""},
      {"not checked",
       [](const TcpEndpoints&) -> Result<PeerOwner> {
         return {{PeerOwnerKind::notChecked, ""}, {}};
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setDaemonOwnerLookup(c.lookup);
    std::string received;
    bool ended = false;
    std::vector<std::string> seen;
    RawWsServer server([&](RawWsConn& conn) {
      // In refused cases the script never answers the upgrade. readToEnd returns true once the
      // bridge ends the connection, and unread must stay empty: not even the HTTP request was
      // written.
      if (!c.err.empty()) {
        ended = conn.readToEnd();
        received = conn.unread();
        return;
      }
      greet(conn, "{\"protocol\":2}", true, &seen);
      conn.readToEnd();
    });
    auto d = dial(server.address());
    // Restored before any ASSERT can return from the test, so a failure leaves the real lookup in
    // place.
    setDaemonOwnerLookup(nullptr);
    if (c.err.empty()) {
      ASSERT_FALSE(d.dialed.err) << d.dialed.err.text();
      d.dialed.value->close();
      server.join();
      continue;
    }
    server.join();
    std::string want = c.err;
    // "ADDR" is 4 characters long, replaced by the server's host:port.
    want.replace(want.find("ADDR"), 4, server.address());
    EXPECT_EQ(d.dialed.err.text(), want);
    // Only the "another user" refusal wraps errDaemonOfAnotherUser; a failed lookup does not.
    // System, unknown and not-checked owners are all accepted.
    EXPECT_EQ(d.dialed.err.is(errDaemonOfAnotherUser), c.err.find("belongs") != std::string::npos);
    EXPECT_TRUE(ended);
    EXPECT_EQ(received, "");
  }
}

// The daemon hangs up before its owner can be found (under Wine its row is
// gone from the table by then): a lost connection, as the handshake would
// report it, and not a failed lookup.
std::binary_semaphore daemonHungUp{0};

// The lookup blocks on daemonHungUp until the server has shut its socket, so the connection is
// already gone when the lookup fails. dial reports the lost connection ("unexpected EOF" under the
// connect prefix) and not the lookup's error.
TEST(DialDaemonTest, ADaemonThatHungUpBeforeTheLookupIsALostConnection) {
  setDaemonOwnerLookup([](const TcpEndpoints&) -> Result<PeerOwner> {
    daemonHungUp.acquire();
    return {{}, Error::make("no such connection in the system's TCP table")};
  });
  RawWsServer server([](RawWsConn& conn) {
    conn.socket().shutdownNow();
    daemonHungUp.release();
  });
  auto d = dial(server.address());
  setDaemonOwnerLookup(nullptr);
  server.join();
  EXPECT_EQ(d.dialed.err.text(),
            "connect to the daemon at " + server.address() + ": unexpected EOF");
}

TEST(GreetDaemonTest, GivesTheOwnerItFound) {
  std::vector<std::string> seen;
  RawWsServer server([&](RawWsConn& conn) {
    greet(conn, "{\"protocol\":2}", false, &seen);
    conn.readToEnd();
  });
  // Starts as other with "unset", so the check below can only pass if greetDaemon wrote owner.
  PeerOwner owner{PeerOwnerKind::other, "unset"};
  auto g = greetDaemon({}, server.address(), &owner);
  server.join();
  ASSERT_FALSE(g.err) << g.err.text();
  // The in-process daemon is this process's own account, where it is checked.
  EXPECT_TRUE(owner.kind == PeerOwnerKind::self || owner.kind == PeerOwnerKind::notChecked ||
              owner.kind == PeerOwnerKind::unknown)
      << describePeerOwner(owner);
}

}  // namespace
}  // namespace omrel
