// The whole bridge, driven from outside as a browser and a daemon would.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bridge_harness.h"
#include "extension/frame.h"

namespace omrel::e2e {
namespace {

// The status frame the bridge writes once it has greeted the daemon. It is compared byte for byte,
// keys in sorted order as the bridge writes them.
const std::string kConnected = R"({"connected":true,"type":"status"})";

// Each test gets a fresh temporary config directory and its own listening test daemon. Members are
// destroyed in reverse order, so conn closes before bridge, and the bridge's child is killed
// before the daemon's listener goes away.
class BridgeE2E : public ::testing::Test {
 protected:
  // The config must name the daemon before any bridge starts, since the bridge reads it at
  // startup.
  void SetUp() override { writeConfig(dir.path(), configFor(daemon.address())); }

  // Starts the bridge, says hello and accepts its greeted connection.
  void startConnected() {
    bridge = Bridge::start(dir.path());
    ASSERT_NE(bridge, nullptr);
    ASSERT_FALSE(bridge->sendHello());
    // acceptGreeted completes the WebSocket handshake and answers the greeting, storing the hello
    // and attach requests it read.
    auto c = daemon.acceptGreeted(&hello, &attach);
    ASSERT_FALSE(c.err) << c.err.text();
    conn = std::move(c.value);
    // The connected status comes only after the greeting is answered, so reading it confirms the
    // whole sequence.
    auto status = bridge->readFrame();
    ASSERT_FALSE(status.err) << status.err.text();
    ASSERT_EQ(status.value, kConnected);
  }

  void expectExit(int code) {
    auto st = bridge->waitExit();
    ASSERT_TRUE(st.has_value()) << "the bridge did not end";
    // The collected log is printed on mismatch to show why the bridge ended as it did.
    EXPECT_EQ(st->shellCode(), code) << bridge->log();
  }

  TempDir dir;
  TestDaemon daemon;
  std::unique_ptr<Bridge> bridge;
  devkit::WsServerConn conn;
  Request hello, attach;
};

TEST_F(BridgeE2E, RefusedFirstMessagesEndTheRunWithStatusOneAndTheExactLine) {
  struct Case {
    std::string input;
    std::string line;
  } cases[] = {
      {frameOf(R"({"type":"applied","handover_id":"h"})"),
       "omrel-bridge: the first message from the extension must be hello\n"},
      {frameOf(R"({"type":"Hello"})"),
       "omrel-bridge: the first message from the extension must be hello\n"},
      {std::string("\x01\x00\x10\x00", 4),
       "omrel-bridge: native messaging frame is larger than 1 MiB (1048577 bytes announced)\n"},
      {std::string("\x05\x00\x00\x00{}", 6), "omrel-bridge: unexpected EOF\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Reassigning bridge destroys the previous run's Bridge, which kills and reaps its child
    // first.
    bridge = Bridge::start(dir.path());
    ASSERT_NE(bridge, nullptr);
    ASSERT_FALSE(bridge->sendRaw(c.input));
    bridge->closeInput();
    expectExit(1);
    EXPECT_EQ(bridge->log(), c.line);
    auto rest = bridge->readRest();
    // Nothing at all may reach the extension on a refused start.
    EXPECT_EQ(rest.value, "");
  }
}

// An extension that leaves before saying hello ends the run with status 0, no output and no log.
TEST_F(BridgeE2E, ExtensionLeavingBeforeHelloEndsQuietly) {
  bridge = Bridge::start(dir.path());
  ASSERT_NE(bridge, nullptr);
  bridge->closeInput();
  expectExit(0);
  EXPECT_EQ(bridge->readRest().value, "");
  EXPECT_EQ(bridge->log(), "");
}

TEST_F(BridgeE2E, GreetsTheDaemonAndReportsConnectedWithTheExactBytes) {
  bridge = Bridge::start(dir.path());
  ASSERT_NE(bridge, nullptr);
  ASSERT_FALSE(bridge->sendHello());
  auto c = daemon.acceptGreeted(&hello, &attach);
  ASSERT_FALSE(c.err) << c.err.text();
  // The bridge's requests are newline-terminated with sorted keys. The hello takes id 1 and the
  // attach takes id 2.
  EXPECT_EQ(hello.text,
            "{\"client\":\"omrel-bridge\",\"id\":1,\"protocols\":[2],\"type\":\"hello\"}\n");
  EXPECT_EQ(attach.text,
            "{\"browser\":\"chrome\",\"extension_version\":\"1.2.3\",\"id\":2,"
            "\"type\":\"browser.bridge.attach\",\"user_agent\":\"UA/1\"}\n");
  auto status = bridge->readFrame();
  ASSERT_FALSE(status.err);
  // frameOf adds a 4-byte little-endian length: 0x22 = 34, the length of kConnected.
  EXPECT_EQ(frameOf(status.value), std::string("\x22\x00\x00\x00", 4) + kConnected);
  EXPECT_TRUE(bridge->waitForLog("extension said hello"));
  EXPECT_TRUE(bridge->waitForLog("connected to the daemon"));
}

TEST_F(BridgeE2E, LoopbackSpellingsOfTheDaemonAddressAllConnect) {
  // The daemon listens on 127.0.0.1; IPv4-mapped IPv6 forms and localhost
  // reach it on every platform (a Windows IPv6 socket is IPv6-only unless
  // told otherwise), and localhost is never looked up.
  const std::string port = std::to_string(daemon.listener().port());
  for (const std::string& address :
       {"[::ffff:127.0.0.1]:" + port, "[::ffff:7f00:1]:" + port, "localhost:" + port}) {
    SCOPED_TRACE(address);
    writeConfig(dir.path(), configFor(address));
    startConnected();
    EXPECT_EQ(hello.text,
              "{\"client\":\"omrel-bridge\",\"id\":1,\"protocols\":[2],\"type\":\"hello\"}\n");
    bridge->closeInput();
    expectExit(0);
    // The connection is dropped before the Bridge is destroyed; the bridge has already exited
    // after its input closed.
    conn = {};
    bridge.reset();
  }
}

TEST_F(BridgeE2E, RelaysBundlesAndAppliedReportsWithRisingIds) {
  startConnected();
  // The bundle carries an id, spacing and characters that need escaping, so the check below shows
  // how the bridge rewrites it.
  ASSERT_FALSE(pushBundle(conn, R"("id":77,"handover_id":"h1","items": [ 1, 2 ],"zeta":"<&>")"));
  auto d = bridge->readFrame();
  ASSERT_FALSE(d.err) << d.err.text();
  EXPECT_EQ(d.value,
            R"({"handover_id":"h1","items":[1,2],"type":"deliver","zeta":"\u003c\u0026\u003e"})");
  ASSERT_FALSE(bridge->send(R"({"type":"applied","handover_id":"h1","applied":2})"));
  ASSERT_FALSE(
      bridge->send(R"({"type":"applied","handover_id":"h2","applied":0,"error":"no tab"})"));
  auto r1 = readRequest(conn);
  ASSERT_FALSE(r1.err) << r1.err.text();
  // Ids go on from 3, after the hello (1) and the attach (2) on this connection.
  EXPECT_EQ(
      r1.value.text,
      "{\"applied\":2,\"handover_id\":\"h1\",\"id\":3,\"type\":\"browser.session.applied\"}\n");
  auto r2 = readRequest(conn);
  ASSERT_FALSE(r2.err) << r2.err.text();
  EXPECT_EQ(r2.value.text,
            "{\"applied\":0,\"error\":\"no tab\",\"handover_id\":\"h2\",\"id\":4,"
            "\"type\":\"browser.session.applied\"}\n");
}

TEST_F(BridgeE2E, OversizedBundleIsReportedToTheDaemonInsteadOfDelivered) {
  startConnected();
  // A 1 MiB blob plus its JSON overhead is larger than one native-messaging frame may be, so the
  // bundle cannot be delivered.
  const std::string big(1048576, 'x');
  ASSERT_FALSE(pushBundle(conn, "\"handover_id\":\"big\",\"blob\":\"" + big + "\""));
  auto r = readRequest(conn);
  ASSERT_FALSE(r.err) << r.err.text();
  // The refusal travels as an applied report with count 0 and an error, under the bundle's own
  // hand-over id.
  EXPECT_EQ(r.value.text,
            "{\"applied\":0,\"error\":\"session bundle is too large for native messaging\","
            "\"handover_id\":\"big\",\"id\":3,\"type\":\"browser.session.applied\"}\n");
  EXPECT_TRUE(bridge->waitForLog("a session bundle was too large for native messaging"));
  // The relay goes on.
  ASSERT_FALSE(pushBundle(conn, R"("handover_id":"small")"));
  auto d = bridge->readFrame();
  ASSERT_FALSE(d.err);
  EXPECT_EQ(d.value, R"({"handover_id":"small","type":"deliver"})");
}

TEST_F(BridgeE2E, ExtensionFramesThatAreNotUsableAppliedReportsAreIgnored) {
  startConnected();
  const std::string ignored[] = {
      R"({"type":"applied","applied":5})",                      // no hand-over id
      R"({"type":"applied","handover_id":"","applied":5})",     // empty hand-over id
      R"({"type":"applied","handover_id":"h","applied":"5"})",  // count of the wrong type
      R"({"type":"Applied","handover_id":"h","applied":5})",    // type compared exactly
      R"({"type":"status","connected":true})",
      R"(not json)",
      "",
  };
  for (const auto& frame : ignored) ASSERT_FALSE(bridge->send(frame));
  // Member names are matched without regard to case, though the type value is compared exactly.
  // The empty error is left out of the request.
  ASSERT_FALSE(bridge->send(R"({"TYPE":"applied","Handover_ID":"h9","applied":5,"error":""})"));
  auto r = readRequest(conn);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(
      r.value.text,
      "{\"applied\":5,\"handover_id\":\"h9\",\"id\":3,\"type\":\"browser.session.applied\"}\n");
}

TEST_F(BridgeE2E, OversizedBundleWithoutAStringHandoverIdIsReportedWithAnEmptyOne) {
  startConnected();
  const std::string big(1048600, 'y');
  // With no hand-over id, a number or null, the report carries an empty string. Each report takes
  // the next id: 3, 4 and 5.
  const std::string variants[] = {"", "\"handover_id\":42,", "\"handover_id\":null,"};
  int64_t id = 3;
  for (const auto& v : variants) {
    SCOPED_TRACE(v);
    ASSERT_FALSE(pushBundle(conn, v + "\"blob\":\"" + big + "\""));
    auto r = readRequest(conn);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.text,
              "{\"applied\":0,\"error\":\"session bundle is too large for native "
              "messaging\",\"handover_id\":\"\",\"id\":" +
                  std::to_string(id++) + ",\"type\":\"browser.session.applied\"}\n");
  }
}

TEST_F(BridgeE2E, OnlyDeliveryEventsReachTheExtension) {
  startConnected();
  // A different event name, a type written with a capital letter, two error replies, and an event
  // whose id is a string all come before the bundle. Reading "last" first shows that none of them
  // was delivered.
  ASSERT_FALSE(conn.writeText(R"({"type":"event","event":"browser.session.other","x":1})"));
  ASSERT_FALSE(conn.writeText(R"({"type":"Event","event":"browser.session.deliver","x":2})"));
  ASSERT_FALSE(
      conn.writeText(R"({"type":"error","id":3,"error":{"code":"E_NOPE","message":"m"}})"));
  ASSERT_FALSE(conn.writeText(R"({"type":"error","id":3})"));
  ASSERT_FALSE(conn.writeText(R"({"id":"1","type":"event","event":"browser.session.deliver"})"));
  ASSERT_FALSE(pushBundle(conn, R"("handover_id":"last")"));
  auto d = bridge->readFrame();
  ASSERT_FALSE(d.err);
  EXPECT_EQ(d.value, R"({"handover_id":"last","type":"deliver"})");
  EXPECT_TRUE(bridge->waitForLog("daemon refused a request: E_NOPE"));
  // The E_NOPE line must appear only once. The error reply with no error object adds no second
  // line for it.
  EXPECT_EQ(
      bridge->log().find("daemon refused a request: E_NOPE", bridge->log().find("E_NOPE") + 1),
      std::string::npos);
}

TEST_F(BridgeE2E, DaemonClosingReportsOnceAndReconnectsAfterOneSecondWithFreshIds) {
  startConnected();
  // 1001 is sent with a reason text; the status frame and log line both show the code's name and
  // the reason.
  ASSERT_FALSE(conn.sendClose(1001, "restarting"));
  const auto closedAt = Clock::now();
  auto status = bridge->readFrame();
  ASSERT_FALSE(status.err);
  EXPECT_EQ(
      status.value,
      R"({"connected":false,"reason":"websocket: close 1001 (going away): restarting","type":"status"})");
  EXPECT_TRUE(bridge->waitForLog("disconnected: websocket: close 1001 (going away): restarting"));
  Request hello2;
  auto c = daemon.acceptGreeted(&hello2);
  ASSERT_FALSE(c.err) << c.err.text();
  const auto waited = Clock::now() - closedAt;
  // The reconnect waits about one second; 900 ms allows for timer slack.
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 5s);
  // The new connection numbers its requests from 1 again.
  EXPECT_EQ(hello2.id, 1);
  auto again = bridge->readFrame();
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.value, kConnected);
}

TEST_F(BridgeE2E, UnreachableDaemonIsAnnouncedOnceWhileRetriesBackOff) {
  // A daemon that accepts TCP and hangs up at once: every attempt is seen
  // and every attempt fails.
  bridge = Bridge::start(dir.path());
  ASSERT_NE(bridge, nullptr);
  ASSERT_FALSE(bridge->sendHello());
  std::vector<Clock::time_point> attempts;
  // Every attempt is accepted and then dropped when sock goes out of scope, so the bridge sees
  // each attempt fail.
  for (int i = 0; i < 4; ++i) {
    auto sock = daemon.acceptTcp();
    ASSERT_FALSE(sock.err) << sock.err.text();
    attempts.push_back(Clock::now());
  }
  // The waits double after each failure: 1 s, 2 s, then 4 s. Each gap may be up to 100 ms short or
  // nearly 2 s long.
  const Clock::duration expected[] = {1s, 2s, 4s};
  for (size_t i = 0; i < 3; ++i) {
    const auto gap = attempts[i + 1] - attempts[i];
    EXPECT_GE(gap, expected[i] - 100ms) << "interval " << i;
    EXPECT_LT(gap, expected[i] + 2s) << "interval " << i;
  }
  // Only one not-connected status is written for the whole outage, read here after four failed
  // attempts.
  auto status = bridge->readFrame();
  ASSERT_FALSE(status.err);
  EXPECT_EQ(
      status.value.rfind(
          R"({"connected":false,"reason":"connect to the daemon at )" + daemon.address() + ": ", 0),
      0u)
      << status.value;
  EXPECT_TRUE(bridge->waitForLogPrefix("disconnected: connect to the daemon at " +
                                       daemon.address() + ": "));
  bridge->closeInput();
  expectExit(0);
  // No second "not connected" status for the same outage.
  EXPECT_EQ(bridge->readRest().value, "");
}

TEST_F(BridgeE2E, ARefusalTooLongForAStatusFrameIsShortenedAndTheBridgeRetries) {
  // A daemon that refuses the greeting with a 2 MiB message: the reason it
  // gives does not fit a native-messaging frame as it is.
  bridge = Bridge::start(dir.path());
  ASSERT_NE(bridge, nullptr);
  ASSERT_FALSE(bridge->sendHello());
  {
    auto c = daemon.accept();
    ASSERT_FALSE(c.err) << c.err.text();
    auto req = readRequest(c.value);
    ASSERT_FALSE(req.err) << req.err.text();
    // 2u << 20 is 2 MiB of 'm', twice the frame limit.
    const std::string message(2u << 20, 'm');
    ASSERT_FALSE(c.value.writeText("{\"error\":{\"code\":\"E\",\"message\":\"" + message +
                                   "\"},\"id\":" + std::to_string(req.value.id) +
                                   ",\"type\":\"error\"}"));
    auto status = bridge->readFrame();
    ASSERT_FALSE(status.err) << status.err.text();
    // The shortened status must fit in 1 MiB but fall short of it by under 64 bytes. The reason is
    // cut and ends with "...", and the JSON stays whole.
    EXPECT_LE(status.value.size(), 1048576u);
    EXPECT_GT(status.value.size(), 1048576u - 64);
    EXPECT_EQ(status.value.rfind(R"({"connected":false,"reason":"greet the daemon: E: mmm)", 0),
              0u);
    const std::string tail = R"(mmm...","type":"status"})";
    EXPECT_EQ(status.value.substr(status.value.size() - tail.size()), tail);
  }
  // Still running: it tries again and reports the next connection.
  auto again = daemon.acceptGreeted();
  ASSERT_FALSE(again.err) << again.err.text();
  auto status = bridge->readFrame();
  ASSERT_FALSE(status.err) << status.err.text();
  EXPECT_EQ(status.value, kConnected);
}

TEST_F(BridgeE2E, FrameWhileDisconnectedIsDroppedWithoutShorteningTheWait) {
  bridge = Bridge::start(dir.path());
  ASSERT_NE(bridge, nullptr);
  ASSERT_FALSE(bridge->sendHello());
  auto first = daemon.acceptTcp();
  ASSERT_FALSE(first.err);
  // Assigning an empty socket closes the accepted one.
  first.value = TcpSocket();  // hang up: the attempt fails
  const auto failedAt = Clock::now();
  auto status = bridge->readFrame();
  ASSERT_FALSE(status.err);
  // The frame arrives during the one-second wait before the next attempt.
  ASSERT_FALSE(bridge->send(R"({"type":"applied","handover_id":"h","applied":1})"));
  EXPECT_TRUE(
      bridge->waitForLog("dropped a frame from the extension: the daemon is not connected"));
  auto second = daemon.acceptTcp();
  ASSERT_FALSE(second.err);
  // The second attempt still comes at least about a second after the failure, so the dropped frame
  // did not hurry the retry.
  EXPECT_GE(Clock::now() - failedAt, 900ms);
}

TEST_F(BridgeE2E, ClosedInputEndsTheRunWhileConnectedAndWhileWaiting) {
  startConnected();
  bridge->closeInput();
  expectExit(0);
  // An input that ends cleanly while connected is not logged as ended.
  EXPECT_EQ(bridge->log().find("native messaging input ended"), std::string::npos);

  // The same fixture starts a second bridge that is between attempts when its input closes.
  auto waiting = Bridge::start(dir.path());
  ASSERT_NE(waiting, nullptr);
  ASSERT_FALSE(waiting->sendHello());
  auto sock = daemon.acceptTcp();
  ASSERT_FALSE(sock.err);
  sock.value = TcpSocket();
  auto status = waiting->readFrame();
  ASSERT_FALSE(status.err);
  waiting->closeInput();
  auto st = waiting->waitExit();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->shellCode(), 0);
  EXPECT_EQ(waiting->readRest().value, "");
}

TEST_F(BridgeE2E, BrokenInputWhileConnectedIsLoggedAndEndsTheRun) {
  startConnected();
  // Three bytes are one short of a frame header. Unlike a refused first message, this ends the run
  // with status 0 and a log line.
  ASSERT_FALSE(bridge->sendRaw(std::string("\x03\x00\x00", 3)));
  bridge->closeInput();
  expectExit(0);
  EXPECT_TRUE(bridge->waitForLog("native messaging input ended: unexpected EOF"));
}

TEST_F(BridgeE2E, ConsoleInterruptEndsTheRunWithStatusZero) {
  startConnected();
  // bridge->pid() is cast to the pid_t that kill takes.
  ASSERT_EQ(::kill(static_cast<pid_t>(bridge->pid()), SIGINT), 0);
  expectExit(0);
}

TEST_F(BridgeE2E, ClosedOutputEndsTheRunWithStatusZero) {
  startConnected();
  // With its output closed, the bridge fails when it next writes a frame. The bundle pushed below
  // makes it write one.
  bridge->closeOutput();
  ASSERT_FALSE(pushBundle(conn, R"("handover_id":"h1")"));
  expectExit(0);
}

TEST_F(BridgeE2E, ConfigurationErrorsEndWithStatusOneAndNameTheFile) {
  const std::string file = devkit::bridgeConfigPath(dir.path());
  // The file as the bridge names it, which differs under Wine; file is the path the harness writes
  // to.
  const std::string path = shownConfigPath(dir.path());
  struct Case {
    std::string contents;
    std::string line;
  } cases[] = {
      {R"({"daemon":"example.com:80"})",
       "omrel-bridge: " + path + ": daemon address \"example.com:80\" is not a loopback host\n"},
      {R"({"daemon":"localhost"})",
       "omrel-bridge: " + path + ": daemon address \"localhost\" must be host:port\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contents);
    writeConfig(dir.path(), c.contents);
    bridge = Bridge::start(dir.path());
    ASSERT_NE(bridge, nullptr);
    expectExit(1);
    EXPECT_EQ(bridge->log(), c.line);
  }

  writeConfig(dir.path(), R"({"daemon":9700})");
  bridge = Bridge::start(dir.path());
  ASSERT_NE(bridge, nullptr);
  expectExit(1);
  // rfind with a start of 0 returning 0 is a starts-with check: a daemon given as a number fails
  // to parse.
  EXPECT_EQ(bridge->log().rfind("omrel-bridge: parse " + path + ": ", 0), 0u) << bridge->log();

  // Replacing the file with a directory of the same name makes the read itself fail.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  bridge = Bridge::start(dir.path());
  ASSERT_NE(bridge, nullptr);
  expectExit(1);
  EXPECT_EQ(bridge->log().rfind("omrel-bridge: read " + path + ": ", 0), 0u) << bridge->log();
}

TEST_F(BridgeE2E, MissingConfigurationDirectoryEndsWithStatusOne) {
  // The variable list replaces the harness's default environment, leaving both variables
  // undefined.
  bridge = Bridge::start(dir.path(), {{{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}}});
  ASSERT_NE(bridge, nullptr);
  expectExit(1);
  // Under Wine the launcher leaves %AppData% unset when XDG_CONFIG_HOME is.
  EXPECT_EQ(
      bridge->log(),
      bridgeUnderWine()
          ? "omrel-bridge: find the user config directory: %AppData% is not defined\n"
          : "omrel-bridge: find the user config directory: neither $XDG_CONFIG_HOME nor $HOME "
            "are defined\n");
}

// The way a bridge that lets go ends its connection: the daemon reads every
// request, then the end of the stream, never a reset, however much it still
// sends at the time.
TEST_F(BridgeE2E, LettingGoTheBridgeEndsTheStreamAfterItsRequestsWhileTheDaemonStillSends) {
  startConnected();
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(pushBundle(conn, "\"handover_id\":\"h" + std::to_string(i) + "\""));
  }
  for (int i = 0; i < 3; ++i) {
    auto d = bridge->readFrame();
    ASSERT_FALSE(d.err) << d.err.text();
    // Each bundle is read and answered, so three applied requests are in flight when the input
    // closes.
    ASSERT_FALSE(bridge->send(R"({"type":"applied","handover_id":"h)" + std::to_string(i) +
                              R"(","applied":1})"));
  }
  bridge->closeInput();
  // Each request is answered, each answer followed by more bundles the
  // bridge no longer wants: unread data, had it closed its socket already.
  for (int i = 0; i < 3; ++i) {
    auto r = readRequest(conn);
    ASSERT_FALSE(r.err) << "request " << i << ": " << r.err.text();
    EXPECT_EQ(r.value.type, "browser.session.applied");
    ASSERT_FALSE(reply(conn, r.value.id, "{}"));
    // Errors are ignored: the bridge may already have stopped reading, and these bundles exist
    // only to leave unread data.
    for (int j = 0; j < 20; ++j) (void)pushBundle(conn, R"("handover_id":"more","pad":"x")");
  }
  auto end = conn.readMessage(deadlineAfter(kPatience));
  // errUnexpectedEOF from readMessage means the stream ended normally after the requests, with no
  // reset.
  EXPECT_TRUE(end.err.is(errUnexpectedEOF)) << end.err.text();
  // The test closes its side only after seeing the end of the bridge's stream.
  conn.shutdownNow();
  expectExit(0);
}

TEST_F(BridgeE2E, ADaemonThatNeverEndsItsSideDelaysTheExitByLessThanASecondAndAHalf) {
  // Runs once with a daemon that never answers the request and once with one that does. Each round
  // starts a new bridge and connection through startConnected.
  for (const bool answers : {false, true}) {
    startConnected();
    ASSERT_FALSE(bridge->send(R"({"type":"applied","handover_id":"h","applied":1})"));
    auto r = readRequest(conn);
    ASSERT_FALSE(r.err) << r.err.text();
    if (answers) {
      ASSERT_FALSE(reply(conn, r.value.id, "{}"));
    }
    const auto closedAt = Clock::now();
    bridge->closeInput();
    auto st = bridge->waitExit();
    const auto took = Clock::now() - closedAt;
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->shellCode(), 0) << bridge->log();
    // Even a silent daemon must not hold the exit for more than 1.5 s.
    EXPECT_LT(took, 1500ms) << (answers ? "answering" : "silent") << " daemon";
    // The end of the stream came before the connection was dropped.
    auto end = conn.readMessage(deadlineAfter(kPatience));
    EXPECT_TRUE(end.err.is(errUnexpectedEOF)) << end.err.text();
  }
}

// The log lines equal to line, and the lines left out by the summaries.
struct LogCount {
  // shown counts lines equal to the wanted one, lines counts every line, and leftOut sums the
  // numbers reported by summary lines.
  size_t shown = 0, lines = 0;
  int64_t leftOut = 0;
};
LogCount countLog(const std::string& log, std::string_view line) {
  LogCount c;
  static constexpr std::string_view summary = "omrel-bridge: left out ";
  size_t at = 0;
  while (at < log.size()) {
    const size_t nl = log.find('\n', at);
    const std::string_view l = std::string_view(log).substr(at, nl - at);
    // When no newline follows, nl is npos, so substr takes the rest and at jumps to the end. A
    // last line without a newline is still counted.
    at = nl == std::string::npos ? log.size() : nl + 1;
    ++c.lines;
    if (l == line) ++c.shown;
    // std::stoll reads the leading digits after the prefix: a line "omrel-bridge: left out 12 ..."
    // adds 12. It throws when no number follows.
    if (l.starts_with(summary)) c.leftOut += std::stoll(std::string(l.substr(summary.size())));
  }
  return c;
}

// Enough repeated lines to force the bridge to leave most of them out of its log.
constexpr int kFlood = 5000;

TEST_F(BridgeE2E, ADaemonSendingErrorRepliesInALoopGetsAFewHundredLinesAndACount) {
  startConnected();
  for (int i = 0; i < kFlood; ++i) {
    // The same error reply 5000 times, each logged the same way.
    ASSERT_FALSE(conn.writeText(R"({"id":9,"type":"error","error":{"code":"C","message":"m"}})"));
  }
  // Closing at once makes the bridge report not connected after it has read every reply.
  conn.shutdownNow();
  // Every reply has been read once the bridge says it is not connected (the
  // log line that says so may be one of those left out).
  auto status = bridge->readFrame();
  ASSERT_FALSE(status.err) << status.err.text();
  EXPECT_EQ(status.value.rfind(R"({"connected":false)", 0), 0u) << status.value;
  bridge->closeInput();
  expectExit(0);
  const LogCount c = countLog(bridge->log(), "omrel-bridge: daemon refused a request: C");
  // At most 300 lines reach the log, yet shown plus left out must account for all 5000. Up to 10
  // more are allowed for other kinds of lines.
  EXPECT_LE(c.lines, 300u);
  // A line of another kind (the disconnection) may have been left out too.
  EXPECT_GE(c.shown + c.leftOut, kFlood) << c.shown << " shown";
  EXPECT_LE(c.shown + c.leftOut, kFlood + 10) << c.shown << " shown";
}

TEST_F(BridgeE2E, FramesInALoopWhileTheDaemonIsAwayGetAFewHundredLinesAndACount) {
  {
    // The daemon is destroyed at the end of the block, so its address takes no connections and
    // every attempt fails.
    TestDaemon gone;
    writeConfig(dir.path(), configFor(gone.address()));
  }
  bridge = Bridge::start(dir.path());
  ASSERT_NE(bridge, nullptr);
  ASSERT_FALSE(bridge->sendHello());
  auto status = bridge->readFrame();
  ASSERT_FALSE(status.err) << status.err.text();
  std::string frames;
  // All 5000 frames go in one write, arriving while the daemon cannot be reached.
  for (int i = 0; i < kFlood; ++i) frames += frameOf(R"({"type":"applied","handover_id":"h"})");
  ASSERT_FALSE(bridge->sendRaw(frames));
  bridge->closeInput();
  expectExit(0);
  const LogCount c =
      countLog(bridge->log(),
               "omrel-bridge: dropped a frame from the extension: the daemon is not connected");
  EXPECT_LE(c.lines, 300u);
  // Lines of other kinds may have been left out too.
  EXPECT_GE(c.shown + c.leftOut, kFlood) << c.shown << " shown";
  EXPECT_LE(c.shown + c.leftOut, kFlood + 10) << c.shown << " shown";
}

}  // namespace
}  // namespace omrel::e2e
