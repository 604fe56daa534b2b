// Faults end to end, against the real executable: a daemon killed or stalling
// at every stage of a connection, a daemon that never reads, a flood of
// bundles while the extension does not read, every protocol fault and
// garbage from the daemon, garbage, truncated and oversized frames from the
// extension, and standard output closed early. Each case has a bound on time
// (kPatience on every wait) and an exact expectation: the log line, the
// status the extension gets, and what the bridge does next.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge_harness.h"
#include "json.h"
#include "nm.h"
#include "ws_frame.h"

namespace omrel::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kConnected = R"({"connected":true,"type":"status"})";

std::string statusFalse(std::string_view reason) {
  std::string s = R"({"connected":false,"reason":)";
  json::writeString(reason, s);
  return s + R"(,"type":"status"})";
}

// A field of /proc/PID/status in KiB ("VmHWM", "VmRSS").
int64_t procStatusKiB(long pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atoll(line.c_str() + field.size() + 1);
    }
  }
  return -1;
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override { writeConfig(dir.path(), configFor(daemon.address())); }

  void start() {
    bridge = Bridge::start(dir.path());
    ASSERT_NE(bridge, nullptr);
    ASSERT_FALSE(bridge->sendHello());
  }

  // Starts the bridge and accepts its greeted connection.
  void startConnected() {
    start();
    expectConnected();
  }
  void expectConnected() {
    auto c = daemon.acceptGreeted();
    ASSERT_FALSE(c.err) << c.err.text() << "\n" << bridge->log();
    conn = std::move(c.value);
    expectFrame(kConnected);
  }
  void expectFrame(const std::string& want) {
    auto f = bridge->readFrame();
    ASSERT_FALSE(f.err) << f.err.text() << "\n" << bridge->log();
    EXPECT_EQ(f.value, want);
  }
  // The connection attempt or connection ended with reason: logged once,
  // reported to the extension once.
  void expectDown(const std::string& reason) {
    EXPECT_TRUE(bridge->waitForLog("disconnected: " + reason)) << bridge->log();
    expectFrame(statusFalse(reason));
  }
  void expectExit(int code) {
    auto st = bridge->waitExit();
    ASSERT_TRUE(st.has_value()) << "the bridge did not end\n" << bridge->log();
    EXPECT_EQ(st->shellCode(), code) << bridge->log();
  }

  TempDir dir;
  TestDaemon daemon;
  std::unique_ptr<Bridge> bridge;
  devkit::WsServerConn conn;
};

// The daemon is a process of its own here, so that it can be SIGKILLed.
TEST_F(FaultTest, ADaemonKilledAtAnyStageIsReportedOnceAndRetried) {
  struct Case {
    std::string stage;
    std::string reason;  // ADDR stands for the daemon's address
    bool connectedFirst;
  } cases[] = {
      {"handshake", "connect to the daemon at ADDR: unexpected EOF", false},
      {"greeting", "greet the daemon: websocket: close 1006 (abnormal closure): unexpected EOF", false},
      {"frame", "websocket: close 1006 (abnormal closure): unexpected EOF", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    devkit::ChildOptions opts;
    opts.argv = {"/usr/bin/python3", OMREL_E2E_DIR "/faults/kill_daemon.py", c.stage};
    opts.in = devkit::ChildOptions::Stream::null;
    opts.err = devkit::ChildOptions::Stream::inherit;
    auto killed = devkit::ChildProcess::start(opts);
    ASSERT_FALSE(killed.err) << killed.err.text();
    std::string lines;
    auto readLine = [&]() -> std::string {
      killed.value.out().setDeadline(deadlineAfter(kPatience));
      for (;;) {
        if (size_t nl = lines.find('\n'); nl != std::string::npos) {
          std::string line = lines.substr(0, nl);
          lines.erase(0, nl + 1);
          return line;
        }
        char buf[256];
        auto [n, err] = killed.value.out().read(buf);
        if (err) return {};
        lines.append(buf, n);
      }
    };
    int64_t port = -1;
    const json::Field portField[] = {json::integer("port", &port)};
    ASSERT_FALSE(json::readRecord(readLine(), portField));
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    writeConfig(dir.path(), configFor(addr));
    start();
    ASSERT_EQ(readLine(), R"({"ev": "ready"})");
    if (c.connectedFirst) expectFrame(kConnected);
    killed.value.kill();
    (void)killed.value.wait();

    std::string reason = c.reason;
    if (size_t at = reason.find("ADDR"); at != std::string::npos) reason.replace(at, 4, addr);
    expectDown(reason);
    // Nothing half-delivered reached the extension; the next attempt fails
    // to connect (nobody listens now) without another status.
    auto refused = bridge->waitForLogPrefix("disconnected: connect to the daemon at " + addr + ": dial tcp");
    EXPECT_TRUE(refused) << bridge->log();
    bridge->closeInput();
    expectExit(0);
    EXPECT_EQ(bridge->readRest().value, "");
  }
}

TEST_F(FaultTest, ADaemonStallingAtEachStageOfConnectingTimesOut) {
  const std::string timeout = "read tcp " + daemon.address() + ": i/o timeout";
  struct Case {
    std::string stage;
    std::string reason;
  } cases[] = {
      {"no 101", "connect to the daemon at " + daemon.address() + ": " + timeout},
      {"no hello reply", "greet the daemon: " + timeout},
      {"no attach reply", "attach to the daemon: " + timeout},
  };
  start();
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].stage);
    TcpSocket tcp;
    devkit::WsServerConn ws;
    if (i == 0) {
      auto s = daemon.acceptTcp();
      ASSERT_FALSE(s.err);
      tcp = std::move(s.value);  // accepted, never answered
    } else {
      auto c = daemon.accept();
      ASSERT_FALSE(c.err);
      ws = std::move(c.value);
      auto hello = readRequest(ws);
      ASSERT_FALSE(hello.err);
      if (i == 2) {
        ASSERT_FALSE(reply(ws, hello.value.id, R"({"protocol":2})"));
        ASSERT_FALSE(readRequest(ws).err);  // the attach request, never answered
      }
    }
    EXPECT_TRUE(bridge->waitForLog("disconnected: " + cases[i].reason)) << bridge->log();
    if (i == 0) expectFrame(statusFalse(cases[i].reason));  // once per outage
  }
  // A daemon that answers in time still gets the bridge back.
  expectConnected();
}

TEST_F(FaultTest, ADeliveryFrameHalfSentLeavesTheBridgeConnectedAndResponsive) {
  startConnected();
  std::string frame;
  ws::appendFrame(frame, true, ws::opText,
                  R"({"type":"event","event":"browser.session.deliver","handover_id":"h","x":1})",
                  nullptr);
  ASSERT_FALSE(conn.writeRaw(frame.substr(0, frame.size() / 2)));
  // The extension's reports still go through while the frame is pending.
  ASSERT_FALSE(bridge->send(R"({"type":"applied","handover_id":"earlier","applied":1})"));
  auto req = readRequest(conn);
  ASSERT_FALSE(req.err) << req.err.text();
  EXPECT_EQ(req.value.text,
            "{\"applied\":1,\"handover_id\":\"earlier\",\"id\":3,\"type\":\"browser.session.applied\"}\n");
  // The rest arrives: one whole deliver message, nothing before it.
  ASSERT_FALSE(conn.writeRaw(frame.substr(frame.size() / 2)));
  expectFrame(R"({"handover_id":"h","type":"deliver","x":1})");
  // Half a frame again, then the extension leaves: the bridge ends at once.
  ASSERT_FALSE(conn.writeRaw(frame.substr(0, 7)));
  bridge->closeInput();
  expectExit(0);
  EXPECT_EQ(bridge->readRest().value, "");
}

TEST_F(FaultTest, ADaemonThatNeverReadsMakesRequestWritesTimeOutAndTheBridgeReconnects) {
  startConnected();
  // The extension reports with large error texts until the bridge's request
  // writes block on the full connection; after 10 s the write fails.
  std::atomic<bool> stopSending{false};
  std::thread extension([&] {
    const std::string error(512 * 1024, 'e');
    for (int i = 0; i < 200 && !stopSending; i++) {
      if (bridge->send("{\"type\":\"applied\",\"handover_id\":\"h" + std::to_string(i) +
                       "\",\"applied\":0,\"error\":\"" + error + "\"}")) {
        return;
      }
    }
  });
  const std::string reason = "write tcp " + daemon.address() + ": i/o timeout";
  EXPECT_TRUE(bridge->waitForLog("disconnected: " + reason, 60s)) << bridge->log();
  expectFrame(statusFalse(reason));
  // Frames that arrive meanwhile are dropped; the next attempt connects.
  auto c = daemon.acceptGreeted();
  ASSERT_FALSE(c.err) << c.err.text();
  stopSending = true;
  // Drain whatever the extension still writes: the bridge relays it now.
  devkit::WsServerConn second = std::move(c.value);
  std::thread drain([&] {
    while (!readRequest(second, 10s).err) {
    }
  });
  extension.join();
  expectFrame(kConnected);
  second.shutdownNow();
  drain.join();
  conn.shutdownNow();
}

TEST_F(FaultTest, AFloodOfBundlesAgainstAnExtensionThatDoesNotReadKeepsMemoryBounded) {
  start();
  // Greeted by hand, with a write time-out long enough for the flood.
  auto sock = daemon.acceptTcp();
  ASSERT_FALSE(sock.err);
  devkit::WsServerLimits limits;
  limits.writeTimeout = 300s;
  devkit::WsServerConn flood(std::move(sock.value), limits);
  ASSERT_FALSE(flood.handshake("/ws/control"));
  for (const char* result : {R"({"protocol":2})", "{}"}) {
    auto r = readRequest(flood);
    ASSERT_FALSE(r.err);
    ASSERT_FALSE(reply(flood, r.value.id, result));
  }
  expectFrame(kConnected);
  const int64_t baseline = procStatusKiB(bridge->pid(), "VmHWM");
  ASSERT_GT(baseline, 0);

  // 100 bundles of 900 KiB (90 MiB in all). The bridge may hold the four in
  // its events channel, the one its reader offers and the one being written.
  constexpr int kBundles = 100;
  const std::string pad(900 * 1024, 'p');
  std::mutex mu;
  std::condition_variable progress;
  int written = 0;
  std::thread daemonSide([&] {
    for (int i = 0; i < kBundles; i++) {
      if (pushBundle(flood, "\"handover_id\":\"f" + std::to_string(i) + "\",\"pad\":\"" + pad + "\"")) {
        return;
      }
      std::lock_guard lock(mu);
      written++;
      progress.notify_all();
    }
  });
  // Wait until the daemon's writes stop getting through: the bridge has
  // stopped reading because the extension does not read. (A quiet spell of
  // 3 s on the progress signal, as nothing else marks "blocked".)
  {
    std::unique_lock lock(mu);
    for (int seen = -1; seen != written && written < kBundles;) {
      seen = written;
      progress.wait_for(lock, 3s, [&] { return written != seen; });
    }
    EXPECT_LT(written, kBundles) << "the bridge took in every bundle without the extension reading";
  }
  const int64_t peakWhileBlocked = procStatusKiB(bridge->pid(), "VmHWM");

  // Now the extension reads: every bundle arrives, whole and in order.
  for (int i = 0; i < kBundles; i++) {
    auto f = bridge->readFrame();
    ASSERT_FALSE(f.err) << f.err.text();
    ASSERT_EQ(f.value, "{\"handover_id\":\"f" + std::to_string(i) + "\",\"pad\":\"" + pad +
                           "\",\"type\":\"deliver\"}");
  }
  daemonSide.join();
  const int64_t peak = procStatusKiB(bridge->pid(), "VmHWM");
  std::printf("flood: VmHWM %lld KiB before, %lld KiB blocked, %lld KiB at the end (%d bundles of 900 KiB)\n",
              static_cast<long long>(baseline), static_cast<long long>(peakWhileBlocked),
              static_cast<long long>(peak), kBundles);
  // Six messages in the bridge and their copies stay far below the 90 MiB
  // sent; 24 MiB allows for the allocator's slack.
  if (!kSanitized) {
    EXPECT_LT(peak - baseline, 24 * 1024) << "peak RSS grew by " << (peak - baseline) << " KiB";
  }
  bridge->closeInput();
  expectExit(0);
}

TEST_F(FaultTest, GarbageAndEveryProtocolFaultFromTheDaemonEndTheConnection) {
  // Frames the daemon may not send, with the fault each must be refused with.
  auto raw = [](std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
  };
  struct Case {
    std::string bytes;
    std::string fault;
  } cases[] = {
      {raw({0xc1, 0x00}), "RSV1 set"},
      {raw({0xa1, 0x00}), "RSV2 set"},
      {raw({0x91, 0x00}), "RSV3 set"},
      {raw({0x83, 0x00}), "bad opcode 3"},
      {raw({0x8b, 0x00}), "bad opcode 11"},
      {raw({0x81, 0x80, 1, 2, 3, 4}), "bad MASK"},
      {raw({0x89, 0x7e, 0x00, 0x7e}), "len > 125 for control"},
      {raw({0x09, 0x00}), "FIN not set on control"},
      {raw({0x80, 0x00}), "continuation after FIN"},
      {raw({0x01, 0x01, 'a', 0x81, 0x00}), "data before FIN"},
      {raw({0x88, 0x02, 0x03, 0xec}), "bad close code 1004"},
      {raw({0x88, 0x03, 0x03, 0xe8, 0xff}), "invalid utf8 payload in close frame"},
      {raw({0xf3, 0xff}), "RSV1 set, RSV2 set, RSV3 set, bad opcode 3, bad MASK"},
      {"HTTP/1.1 200 OK\r\n\r\n", "RSV1 set, FIN not set on control"},
  };
  startConnected();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_FALSE(conn.writeRaw(c.bytes));
    // The bridge answers with a close 1002 naming the fault.
    auto closed = conn.readMessage(deadlineAfter(kPatience));
    EXPECT_EQ(closed.err.text(), "websocket: close 1002 (protocol error): " + c.fault);
    expectDown("websocket: " + c.fault);
    expectConnected();
  }
  // Garbage instead of a handshake response.
  conn.shutdownNow();
  auto tcp = daemon.acceptTcp();
  ASSERT_FALSE(tcp.err);
  ASSERT_FALSE(tcp.value.write("garbage\r\n\r\n", deadlineAfter(kPatience)));
  auto line = bridge->waitForLogPrefix("disconnected: connect to the daemon at " + daemon.address() +
                                       ": malformed HTTP");
  EXPECT_TRUE(line) << bridge->log();
  bridge->closeInput();
  expectExit(0);
}

TEST_F(FaultTest, GarbageTruncatedAndOversizedFramesFromTheExtension) {
  struct Case {
    std::string bytes;  // sent while connected, then the input is closed
    std::string line;   // the log line, empty for none
  } cases[] = {
      {frameOf("\xff\xfe not json"), ""},
      {frameOf(""), ""},
      {frameOf(R"({"type":"applied","handover_id":7})"), ""},
      {std::string("\x05\x00\x00\x00{}", 6), "native messaging input ended: unexpected EOF"},
      {std::string("\x05\x00", 2), "native messaging input ended: unexpected EOF"},
      {std::string("\x80\x84\x1e\x00", 4) + "xyz",
       "native messaging input ended: native messaging frame is larger than 1 MiB (2000000 bytes announced)"},
      {std::string("\xff\xff\xff\xff", 4),
       "native messaging input ended: native messaging frame is larger than 1 MiB (4294967295 bytes announced)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.empty() ? "ignored" : c.line);
    startConnected();
    ASSERT_FALSE(bridge->sendRaw(c.bytes));
    if (c.line.empty()) {
      // Ignored: the bridge still relays what follows.
      ASSERT_FALSE(bridge->send(R"({"type":"applied","handover_id":"after","applied":2})"));
      auto req = readRequest(conn);
      ASSERT_FALSE(req.err) << req.err.text();
      EXPECT_EQ(req.value.text,
                "{\"applied\":2,\"handover_id\":\"after\",\"id\":3,\"type\":\"browser.session.applied\"}\n");
    }
    bridge->closeInput();
    expectExit(0);
    const std::string log = bridge->log();
    const std::string want = "omrel-bridge: extension said hello\nomrel-bridge: connected to the daemon\n" +
                             (c.line.empty() ? "" : "omrel-bridge: " + c.line + "\n");
    EXPECT_EQ(log, want);
    EXPECT_EQ(bridge->readRest().value, "");
  }
}

TEST_F(FaultTest, StandardOutputClosedEarlyEndsTheRunWithStatusZero) {
  // Before the first status: the status write fails.
  start();
  bridge->closeOutput();
  auto c = daemon.acceptGreeted();
  ASSERT_FALSE(c.err);
  expectExit(0);
  EXPECT_TRUE(bridge->waitForLog("connected to the daemon"));

  // While connected: the next deliver fails.
  startConnected();
  bridge->closeOutput();
  ASSERT_FALSE(pushBundle(conn, R"("handover_id":"nobody reads")"));
  expectExit(0);
  EXPECT_EQ(bridge->log(), "omrel-bridge: extension said hello\nomrel-bridge: connected to the daemon\n");
}

}  // namespace
}  // namespace omrel::e2e
