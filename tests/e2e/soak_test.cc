// Soak: many bundles through the real bridge across many daemon restarts.
// Every bundle that reaches the extension must arrive whole and in order,
// every "applied" the extension sends while the bridge is connected must
// reach the daemon, the status messages must alternate exactly (one true per
// connection, one false per outage), and the bridge's memory must stay flat.
//
// The default is the reduced form run by ctest. The full form (100000
// bundles, 50 restarts) is `scripts/soak`, which sets OMREL_SOAK_BUNDLES and
// OMREL_SOAK_RESTARTS.
//
// Restarts take turns: a close frame 1001, a TCP connection dropped with
// bundles still in flight (which may then be lost, never corrupted), and a
// daemon that is away for the first reconnection attempt (one status false
// all the same).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge_harness.h"
#include "json/json.h"

namespace omrel::e2e {
namespace {

using namespace std::chrono_literals;

int64_t envOr(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : fallback;
}

// The bridge's resident set size, from /proc.
int64_t rssKiB(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

// Bundle k: some payload that varies in size and needs escaping on the way.
std::string bundleMembers(int64_t k) {
  std::string payload(static_cast<size_t>(50 + k % 700), static_cast<char>('a' + k % 26));
  payload += "<&>";
  return "\"seq\":" + std::to_string(k) + ",\"handover_id\":\"s" + std::to_string(k) +
         "\",\"payload\":\"" + payload + "\",\"id\":" + std::to_string(k);
}

std::string deliverText(int64_t k) {
  std::string payload(static_cast<size_t>(50 + k % 700), static_cast<char>('a' + k % 26));
  return "{\"handover_id\":\"s" + std::to_string(k) + "\",\"payload\":\"" + payload +
         "\\u003c\\u0026\\u003e\",\"seq\":" + std::to_string(k) + ",\"type\":\"deliver\"}";
}

// Joins a thread on every way out of a scope, after making it stop.
class Joined {
 public:
  template <class Stop>
  Joined(std::thread& t, Stop stop) : t_(t), stop_(std::move(stop)) {}
  ~Joined() {
    if (!t_.joinable()) return;
    stop_();
    t_.join();
  }

 private:
  std::thread& t_;
  std::function<void()> stop_;
};

// What the extension side saw, shared between its thread and the test.
struct ExtensionLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> statuses;
  int64_t lastSeq = -1;
  int64_t delivered = 0;
  std::vector<std::string> faults;  // anything out of order or corrupted
  std::deque<std::string> replies;  // "applied" reports waiting to be written
  bool ended = false;
};

TEST(SoakTest, BundlesSurviveDaemonRestartsWholeInOrderAndMemoryStaysFlat) {
  const int64_t bundles = envOr("OMREL_SOAK_BUNDLES", 10000);
  const int64_t restarts = envOr("OMREL_SOAK_RESTARTS", 6);
  const int64_t perConnection = bundles / (restarts + 1);
  ASSERT_GE(perConnection, 1000);

  TempDir dir;
  TestDaemon daemon;
  writeConfig(dir.path(), configFor(daemon.address()));
  std::unique_ptr<Bridge> bridge = Bridge::start(dir.path());
  ASSERT_NE(bridge, nullptr);
  ASSERT_FALSE(bridge->sendHello());

  // The extension: answers every deliver with an "applied" report.
  ExtensionLog ext;
  std::thread extension([&] {
    for (;;) {
      auto frame = bridge->readFrame(120s);
      std::lock_guard lock(ext.mu);
      if (frame.err) {
        ext.ended = true;
        ext.cv.notify_all();
        return;
      }
      std::string type;
      int64_t seq = -1;
      const json::Field fields[] = {json::text("type", &type), json::integer("seq", &seq)};
      if (json::readRecord(frame.value, fields)) {
        ext.faults.push_back("unreadable frame " + frame.value.substr(0, 200));
      } else if (type == "status") {
        ext.statuses.push_back(frame.value);
      } else if (type != "deliver") {
        ext.faults.push_back("unexpected frame " + frame.value.substr(0, 200));
      } else {
        if (seq <= ext.lastSeq) ext.faults.push_back("out of order: " + std::to_string(seq));
        if (frame.value != deliverText(seq))
          ext.faults.push_back("corrupted bundle " + std::to_string(seq));
        ext.lastSeq = seq;
        ext.delivered++;
        ext.replies.push_back("{\"type\":\"applied\",\"handover_id\":\"s" + std::to_string(seq) +
                              "\",\"applied\":1}");
      }
      ext.cv.notify_all();
    }
  });
  // On an early way out, killing the bridge ends the extension's reads.
  Joined joinExtension(extension, [&] { ::kill(static_cast<pid_t>(bridge->pid()), SIGKILL); });
  // The extension writes on its own, as a browser does: a reader that had to
  // wait for its own writes could stall against a bridge that is writing.
  std::thread replier([&] {
    for (;;) {
      std::string reply;
      {
        std::unique_lock lock(ext.mu);
        ext.cv.wait(lock, [&] { return !ext.replies.empty() || ext.ended; });
        if (ext.replies.empty()) return;
        reply = std::move(ext.replies.front());
        ext.replies.pop_front();
      }
      if (bridge->send(reply)) {
        std::lock_guard lock(ext.mu);
        ext.faults.push_back("cannot write to the bridge");
      }
    }
  });
  Joined joinReplier(replier, [&] { ::kill(static_cast<pid_t>(bridge->pid()), SIGKILL); });

  int64_t next = 0;
  int64_t rssAfterFirst1000 = -1;
  int64_t lost = 0;  // bundles in flight when a connection was dropped
  int64_t rssAtEnd = -1;
  std::optional<devkit::ExitStatus> exited;
  for (int64_t round = 0; round <= restarts; round++) {
    SCOPED_TRACE("connection " + std::to_string(round + 1));
    auto c = daemon.acceptGreeted(nullptr, nullptr, 60s);
    ASSERT_FALSE(c.err) << c.err.text() << "\n" << bridge->log();
    devkit::WsServerConn conn = std::move(c.value);

    // The daemon's reader: the "applied" reports of this connection's
    // bundles must come in order and all of them; one for a bundle of an
    // earlier connection may come first (it was in flight at the restart).
    const int64_t first = next;
    std::mutex ackMu;
    std::condition_variable ackCv;
    int64_t ackedUpTo = -1, ackedHere = 0;
    std::vector<std::string> daemonFaults;
    std::thread reader([&] {
      for (;;) {
        auto req = readRequest(conn, 120s);
        if (req.err) return;
        const auto h = req.value.fields.find("handover_id");
        const int64_t seq = h && h->size() > 2 ? std::atoll(std::string(h->substr(2)).c_str()) : -1;
        std::lock_guard lock(ackMu);
        if (req.value.type != "browser.session.applied" || seq <= ackedUpTo) {
          daemonFaults.push_back(req.value.text);
        }
        ackedUpTo = seq;
        if (seq >= first) ackedHere++;
        ackCv.notify_all();
      }
    });
    Joined joinReader(reader, [&] { conn.shutdownNow(); });

    for (int64_t i = 0; i < perConnection; i++, next++) {
      ASSERT_FALSE(pushBundle(conn, bundleMembers(next)));
      if (next == 999) {
        // Wait until the extension has the first 1000, then take the baseline.
        std::unique_lock lock(ext.mu);
        ASSERT_TRUE(ext.cv.wait_for(lock, 60s, [&] { return ext.lastSeq >= 999; }));
        rssAfterFirst1000 = rssKiB(bridge->pid());
      }
    }
    // Quiescent point: everything sent on this connection has been applied.
    {
      std::unique_lock lock(ackMu);
      ASSERT_TRUE(ackCv.wait_for(lock, 120s, [&] { return ackedUpTo >= next - 1; }))
          << "applied up to " << ackedUpTo << " of " << next - 1 << "\n"
          << bridge->log();
      EXPECT_EQ(ackedHere, next - first);
      EXPECT_TRUE(daemonFaults.empty()) << daemonFaults.front();
    }

    if (round == restarts) {
      rssAtEnd = rssKiB(bridge->pid());
      // The extension leaves first, so that the run ends without a loss of
      // the connection to report.
      bridge->closeInput();
      exited = bridge->waitExit(60s);
      conn.shutdownNow();
      reader.join();
      break;
    }
    switch (round % 3) {
      case 0:  // a clean restart: close frame, then the connection goes
        ASSERT_FALSE(conn.sendClose(1001, "restarting"));
        break;
      case 1:  // killed with bundles in flight
        for (int i = 0; i < 20; i++, next++, lost++) (void)pushBundle(conn, bundleMembers(next));
        conn.shutdownNow();
        break;
      case 2: {  // away for the first reconnection attempt
        conn.shutdownNow();
        auto refused = daemon.acceptTcp(60s);
        ASSERT_FALSE(refused.err);
        refused.value.shutdownNow();
        break;
      }
    }
    reader.join();
  }

  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->shellCode(), 0);
  extension.join();
  replier.join();
  ASSERT_GT(rssAfterFirst1000, 0);
  if (!kSanitized) {
    EXPECT_LE(rssAtEnd - rssAfterFirst1000, 1024)
        << "RSS grew from " << rssAfterFirst1000 << " KiB to " << rssAtEnd << " KiB";
  }

  std::lock_guard lock(ext.mu);
  EXPECT_TRUE(ext.faults.empty()) << ext.faults.front();
  EXPECT_GE(ext.delivered, next - lost);
  // Exactly true, then false and true once per restart.
  ASSERT_EQ(ext.statuses.size(), static_cast<size_t>(2 * restarts + 1));
  for (size_t i = 0; i < ext.statuses.size(); i++) {
    if (i % 2 == 0) {
      EXPECT_EQ(ext.statuses[i], R"({"connected":true,"type":"status"})");
    } else {
      EXPECT_TRUE(ext.statuses[i].starts_with(R"({"connected":false,"reason":)"))
          << ext.statuses[i];
    }
  }
  std::printf(
      "soak: %lld bundles sent, %lld delivered, %lld in flight at a drop, %lld restarts, "
      "RSS %lld KiB after 1000 bundles, %lld KiB at the end\n",
      static_cast<long long>(next), static_cast<long long>(ext.delivered),
      static_cast<long long>(lost), static_cast<long long>(restarts),
      static_cast<long long>(rssAfterFirst1000), static_cast<long long>(rssAtEnd));
}

}  // namespace
}  // namespace omrel::e2e
