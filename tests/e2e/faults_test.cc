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
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge_harness.h"
#include "child_process.h"
#include "control.h"
#include "extension/frame.h"
#include "greeting.h"
#include "json/json.h"
#include "websocket/frame.h"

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
      {"greeting", "greet the daemon: websocket: close 1006 (abnormal closure): unexpected EOF",
       false},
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
    auto refused =
        bridge->waitForLogPrefix("disconnected: connect to the daemon at " + addr + ": dial tcp");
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
            "{\"applied\":1,\"handover_id\":\"earlier\",\"id\":3,\"type\":\"browser.session."
            "applied\"}\n");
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
  // Accepted by hand, with a write time-out long enough for the flood.
  auto sock = daemon.acceptTcp();
  ASSERT_FALSE(sock.err);
  devkit::WsServerLimits limits;
  limits.writeTimeout = 300s;
  devkit::WsServerConn flood(std::move(sock.value), limits);
  ASSERT_FALSE(flood.handshake("/ws/control"));
  auto greeted = devkit::answerGreeting(flood, {}, deadlineAfter(kPatience));
  ASSERT_FALSE(greeted.err) << greeted.err.text();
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
      if (pushBundle(flood,
                     "\"handover_id\":\"f" + std::to_string(i) + "\",\"pad\":\"" + pad + "\"")) {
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
  std::printf(
      "flood: VmHWM %lld KiB before, %lld KiB blocked, %lld KiB at the end (%d bundles of 900 "
      "KiB)\n",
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
  auto line = bridge->waitForLogPrefix("disconnected: connect to the daemon at " +
                                       daemon.address() + ": malformed HTTP");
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
       "native messaging input ended: native messaging frame is larger than 1 MiB (2000000 bytes "
       "announced)"},
      {std::string("\xff\xff\xff\xff", 4),
       "native messaging input ended: native messaging frame is larger than 1 MiB (4294967295 "
       "bytes announced)"},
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
                "{\"applied\":2,\"handover_id\":\"after\",\"id\":3,\"type\":\"browser.session."
                "applied\"}\n");
    }
    bridge->closeInput();
    expectExit(0);
    const std::string log = bridge->log();
    const std::string want =
        "omrel-bridge: extension said hello\nomrel-bridge: connected to the daemon\n" +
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
  EXPECT_EQ(bridge->log(),
            "omrel-bridge: extension said hello\nomrel-bridge: connected to the daemon\n");
}

// The largest daemon message the bridge takes.
constexpr size_t kMaxMessage = 16 * 1024 * 1024;

// A delivery event of up to kMaxMessage bytes: "handover_id" and then as many
// members as fit, each appended by member(i, out).
template <class Member>
std::string fullEvent(Member member) {
  std::string text = R"({"type":"event","event":"browser.session.deliver","handover_id":"big")";
  std::string m;
  for (size_t i = 0;; ++i) {
    m.assign(1, ',');
    member(i, m);
    if (text.size() + m.size() + 1 > kMaxMessage) break;
    text.append(m);
  }
  text.push_back('}');
  return text;
}

struct EventShape {
  const char* name;
  std::string (*make)();
};

const EventShape kHostileShapes[] = {
    {"2.8 million tiny members of one name",
     [] { return fullEvent([](size_t, std::string& out) { out.append(R"("a":0)"); }); }},
    {"distinct names",
     [] {
       return fullEvent([](size_t i, std::string& out) {
         char name[16];
         std::snprintf(name, sizeof name, "\"k%07zu\":0", i);
         out.append(name);
       });
     }},
    {"deep nesting",
     [] {
       std::string deep(9000, '[');
       deep.append(9000, ']');
       return fullEvent([&](size_t i, std::string& out) {
         out.append("\"d").append(std::to_string(i)).append("\":").append(deep);
       });
     }},
};

// Starts the bridge through the test launcher with the given settings, or
// returns nullptr when the bridge is already run by another launcher (Wine,
// valgrind), whose streams and limits are its own.
std::unique_ptr<Bridge> startLaunched(
    const std::string& dir, std::vector<std::pair<std::string, std::optional<std::string>>> env) {
#ifdef OMREL_E2E_LAUNCH_PATH
  if (const char* other = std::getenv("OMREL_E2E_LAUNCHER"); other != nullptr && *other != '\0')
    return nullptr;
  auto all = devkit::configDirEnvironment(dir);
  all.emplace_back("OMREL_LAUNCH_BRIDGE", OMREL_BRIDGE_PATH);
  for (auto& e : env) all.push_back(std::move(e));
  ::setenv("OMREL_E2E_LAUNCHER", OMREL_E2E_LAUNCH_PATH, 1);
  auto b = Bridge::start(dir, all);
  ::unsetenv("OMREL_E2E_LAUNCHER");
  return b;
#else
  (void)dir;
  (void)env;
  return nullptr;
#endif
}

// Waits until count, advanced by another thread under mu, has reached at
// least atLeast and then stops moving for 3 s, or reaches limit (nothing else
// marks "the bridge stopped reading"; atLeast keeps a slow parse on a busy
// machine from passing for a stop).
void waitUntilStalled(std::mutex& mu, std::condition_variable& progress, const int& count,
                      int atLeast, int limit) {
  std::unique_lock lock(mu);
  progress.wait_for(lock, 4 * kPatience, [&] { return count >= atLeast; });
  for (int seen = -1; seen != count && count < limit;) {
    seen = count;
    progress.wait_for(lock, 3s, [&] { return count != seen; });
  }
}

// Five delivery events of 16 MiB wait in the bridge (four in its events
// channel, one offered by its reader) while the relay loop is held writing
// to an extension that does not read: whatever the events' shape, each
// costs at most about twice its size, so the whole stays under 200 MiB.
TEST_F(FaultTest, FiveWaitingEventsOfSixteenMiBStayUnder200MiBWhateverTheirShape) {
  for (const EventShape& shape : kHostileShapes) {
    SCOPED_TRACE(shape.name);
    const std::string event = shape.make();
    ASSERT_LE(event.size(), kMaxMessage);
    start();
    auto sock = daemon.acceptTcp();
    ASSERT_FALSE(sock.err);
    devkit::WsServerLimits limits;
    limits.writeTimeout = 300s;
    auto flood = std::make_unique<devkit::WsServerConn>(std::move(sock.value), limits);
    ASSERT_FALSE(flood->handshake("/ws/control"));
    for (const char* result : {R"({"protocol":2})", "{}"}) {
      auto r = readRequest(*flood);
      ASSERT_FALSE(r.err);
      ASSERT_FALSE(reply(*flood, r.value.id, result));
    }
    expectFrame(kConnected);
    const int64_t baseline = procStatusKiB(bridge->pid(), "VmHWM");

    // Two bundles of 900 KiB fill the extension's pipe and hold the relay
    // loop in a write; then come the hostile events, more than the bridge
    // takes in.
    const std::string pad(900 * 1024, 'p');
    std::mutex mu;
    std::condition_variable progress;
    int written = 0;
    constexpr int kEvents = 8;
    std::thread daemonSide([&] {
      for (int i = 0; i < 2; i++) {
        if (pushBundle(*flood,
                       "\"handover_id\":\"f" + std::to_string(i) + "\",\"pad\":\"" + pad + "\""))
          return;
      }
      for (int i = 0; i < kEvents; i++) {
        if (flood->writeText(event)) return;
        std::lock_guard lock(mu);
        written++;
        progress.notify_all();
      }
    });
    // Five are held by the bridge before it stops reading; some of the
    // sixth may sit in the sockets' buffers.
    waitUntilStalled(mu, progress, written, 5, kEvents);
    const int64_t peak = procStatusKiB(bridge->pid(), "VmHWM");
    std::printf(
        "waiting events, %s: %zu-byte events, %d written before the bridge stopped reading, "
        "VmHWM %lld KiB before, %lld KiB with the events waiting\n",
        shape.name, event.size(), written, static_cast<long long>(baseline),
        static_cast<long long>(peak));
    EXPECT_LT(written, kEvents) << "the bridge took in every event without the extension reading";
    if (!kSanitized) {
      EXPECT_LT(peak, 200 * 1024) << "peak RSS " << peak << " KiB";
    }
    bridge.reset();  // the daemon's blocked write fails
    daemonSide.join();
  }
}

// Under an address-space limit too small for one large event, hostile events
// are messages the bridge cannot hold: the connection ends as for one above
// the size limit, the bridge reconnects and relays what fits, and the
// process never aborts.
TEST_F(FaultTest, UnderAnAddressSpaceLimitEventsTooLargeToHoldEndTheConnectionNotTheProcess) {
  // One malloc arena, so that the address space follows what is allocated
  // rather than the arenas' reservations (64 MiB for each thread's arena).
  const std::pair<std::string, std::optional<std::string>> oneArena{"MALLOC_ARENA_MAX", "1"};
  // The bridge's address space once connected, without a limit.
  bridge = startLaunched(dir.path(), {oneArena});
  if (bridge == nullptr) GTEST_SKIP() << "the bridge runs under another launcher";
  if (kSanitized)
    GTEST_SKIP() << "a sanitizer's shadow memory needs more address space than any cap";
  ASSERT_FALSE(bridge->sendHello());
  expectConnected();
  const int64_t vmPeak = procStatusKiB(bridge->pid(), "VmPeak");
  ASSERT_GT(vmPeak, 0);
  bridge->closeInput();
  expectExit(0);
  conn = devkit::WsServerConn();

  // 24 MiB more: room for small messages, not for reading and parsing a
  // 16 MiB event of a million distinct names (about 50 MiB at the peak).
  const std::string cap = std::to_string((vmPeak + 24 * 1024) * 1024);
  bridge = startLaunched(dir.path(), {oneArena, {"OMREL_LAUNCH_ADDRESS_SPACE", cap}});
  ASSERT_NE(bridge, nullptr);
  std::printf("address-space cap: %s bytes (VmPeak %lld KiB when connected)\n", cap.c_str(),
              static_cast<long long>(vmPeak));
  ASSERT_FALSE(bridge->sendHello());
  expectConnected();
  const std::string event = kHostileShapes[1].make();
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    // Written beside: the bridge may close before it has read it all.
    std::thread daemonSide([&, c = &conn] { (void)c->writeText(event); });
    expectDown("websocket: read limit exceeded");
    daemonSide.join();
    expectConnected();
    ASSERT_FALSE(pushBundle(conn, R"("handover_id":"small","items":[1,2])"));
    expectFrame(R"({"handover_id":"small","items":[1,2],"type":"deliver"})");
  }
  bridge->closeInput();
  expectExit(0);
}

// A launcher may hand the bridge standard streams with O_NONBLOCK set: reads
// and writes that would block wait instead of failing, in both directions
// and with frames larger than a pipe holds.
TEST_F(FaultTest, NonBlockingStandardStreamsFromTheLauncherCarryAWholeExchange) {
  bridge = startLaunched(dir.path(), {{"OMREL_LAUNCH_NONBLOCKING", "1"}});
  if (bridge == nullptr) GTEST_SKIP() << "the bridge runs under another launcher";
  ASSERT_FALSE(bridge->sendHello());
  expectConnected();
  // Three bundles of 900 KiB before the extension reads: the bridge's writes
  // find the pipe full.
  const std::string pad(900 * 1024, 'n');
  for (int i = 0; i < 3; i++) {
    ASSERT_FALSE(
        pushBundle(conn, "\"handover_id\":\"n" + std::to_string(i) + "\",\"pad\":\"" + pad + "\""));
  }
  for (int i = 0; i < 3; i++) {
    expectFrame("{\"handover_id\":\"n" + std::to_string(i) + "\",\"pad\":\"" + pad +
                "\",\"type\":\"deliver\"}");
  }
  // Answers larger than a pipe holds: the bridge's reads run dry mid-frame.
  const std::string error(512 * 1024, 'e');
  for (int i = 0; i < 3; i++) {
    ASSERT_FALSE(bridge->send("{\"type\":\"applied\",\"handover_id\":\"n" + std::to_string(i) +
                              "\",\"applied\":1,\"error\":\"" + error + "\"}"));
    auto req = readRequest(conn);
    ASSERT_FALSE(req.err) << req.err.text() << "\n" << bridge->log();
    EXPECT_EQ(req.value.text, "{\"applied\":1,\"error\":\"" + error + "\",\"handover_id\":\"n" +
                                  std::to_string(i) + "\",\"id\":" + std::to_string(3 + i) +
                                  ",\"type\":\"browser.session.applied\"}\n");
  }
  bridge->closeInput();
  expectExit(0);
  EXPECT_EQ(bridge->log(),
            "omrel-bridge: extension said hello\nomrel-bridge: connected to the daemon\n");
}

// Texts from the daemon go into the log escaped and cut, so that each event
// is one line: a refusal holding a line feed cannot forge a line, and one of
// 3 MiB is one line of at most 4096 bytes, written whole.
TEST_F(FaultTest, DaemonTextsWithLineFeedsOrOfMegabytesAreLoggedAsOneLineEach) {
  startConnected();
  const std::string forged = "C\nomrel-bridge: extension said hello";
  const std::string huge(3 << 20, 'h');
  ASSERT_FALSE(conn.writeText(devkit::errorReply(3, forged, "m")));
  ASSERT_FALSE(conn.writeText(devkit::errorReply(4, huge, "m")));
  EXPECT_TRUE(
      bridge->waitForLog("daemon refused a request: C\\nomrel-bridge: extension said hello"))
      << bridge->log();
  auto cut = bridge->waitForLogPrefix("daemon refused a request: hhh");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 4096 - std::string_view("omrel-bridge: \n").size());
  EXPECT_TRUE(cut->ends_with("h...")) << cut->substr(cut->size() - 10);

  // A close reason with a line feed: the extension gets the reason as it is,
  // the log its escaped form.
  ASSERT_FALSE(conn.sendClose(1000, "bye\nomrel-bridge: connected to the daemon"));
  const std::string reason =
      "websocket: close 1000 (normal): bye\nomrel-bridge: connected to the daemon";
  EXPECT_TRUE(bridge->waitForLog(
      "disconnected: websocket: close 1000 (normal): bye\\nomrel-bridge: connected to the daemon"))
      << bridge->log();
  expectFrame(statusFalse(reason));

  // A greeting refused with a line feed and 3 MiB, on every retry.
  auto next = daemon.accept();
  ASSERT_FALSE(next.err);
  auto hello = readRequest(next.value);
  ASSERT_FALSE(hello.err);
  ASSERT_FALSE(next.value.writeText(devkit::errorReply(hello.value.id, "E\r\nx", huge)));
  auto greet = bridge->waitForLogPrefix("disconnected: greet the daemon: E\\r\\nx: hhh");
  ASSERT_TRUE(greet) << bridge->log();
  EXPECT_EQ(greet->size(), 4096 - std::string_view("omrel-bridge: \n").size());
  bridge->closeInput();
  expectExit(0);

  // Every line is one of the bridge's, whole.
  const std::string log = bridge->log();
  size_t lines = 0, at = 0;
  for (size_t nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1, ++lines) {
    const std::string_view line(log.data() + at, nl - at);
    EXPECT_TRUE(line.starts_with("omrel-bridge: ")) << line.substr(0, 80);
    EXPECT_LE(line.size() + 1, 4096u);
  }
  EXPECT_EQ(at, log.size());
  EXPECT_EQ(lines, 6u) << log.substr(0, 2000);
}

}  // namespace
}  // namespace omrel::e2e
