// The fail-the-n-th-I/O-call loop: the whole bridge (`run`, in this process)
// through one scenario, with the n-th I/O call of the scenario failed, for
// n = 0, 1, 2, … until a run gets through without meeting a failure. The
// calls counted are the bridge's reads of the extension's input, its writes
// of the extension's output, and every read and write of its daemon
// connections (through the socket fault hook, which sees the bridge's
// sockets only). The threads of the bridge make the order of calls vary a
// little between runs; every call of the scenario is failed in some run.
//
// Scenario: hello; the daemon greets and pushes one bundle on every
// connection; the extension answers every deliver with "applied"; once the
// daemon has the report, the extension closes its input.
//
// Each run must end (bounded) in a documented state with nothing corrupted:
// run returns an error only for a failure before the hello was read; the
// extension's output is whole frames, each a status or the exact deliver
// message, the statuses alternating; each connection's requests are the
// greeting then the report, numbered from 1; every log line is whole and
// one of the bridge's lines.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bridge/config.h"
#include "bridge/run.h"
#include "bridge_harness.h"
#include "extension/frame.h"
#include "json/json.h"
#include "pipe.h"
#include "platform/socket.h"

namespace omrel::e2e {
namespace {

using namespace std::chrono_literals;

const Error& errInjected = Error::keep(Error::make("injected"));

// The shared count of I/O calls and the one to fail.
class FaultPlan : public SocketFaultHook, public std::enable_shared_from_this<FaultPlan> {
 public:
  FaultPlan(int failAt, std::string daemonAddress)
      : failAt_(failAt), daemon_(std::move(daemonAddress)) {}
  // Nil, or errInjected for the chosen call.
  Error tick() {
    if (calls_++ != failAt_) return {};
    fired_ = true;
    return errInjected;
  }
  Error before(Op, std::string_view remoteAddress) override {
    return remoteAddress == daemon_ ? tick() : Error();
  }
  bool fired() const { return fired_; }
  int calls() const { return calls_; }

 private:
  const int failAt_;
  const std::string daemon_;
  std::atomic<int> calls_{0};
  std::atomic<bool> fired_{false};
};

// The process's one socket fault hook, installed once and never destroyed.
// A reader task left over from an earlier scenario may still be inside a
// socket call, so scenarios switch plans here rather than uninstall a hook
// that may be in use; a call that took a plan keeps it alive to the end.
class PlanSwitch : public SocketFaultHook {
 public:
  static PlanSwitch& get() {
    static PlanSwitch& s = []() -> PlanSwitch& {
      auto* p = new PlanSwitch;
      setSocketFaultHook(p);
      return *p;
    }();
    return s;
  }
  void use(std::shared_ptr<FaultPlan> plan) {
    std::lock_guard<std::mutex> lock(mu_);
    plan_ = std::move(plan);
  }
  Error before(Op op, std::string_view remoteAddress) override {
    std::shared_ptr<FaultPlan> plan;
    {
      std::lock_guard<std::mutex> lock(mu_);
      plan = plan_;
    }
    return plan ? plan->before(op, remoteAddress) : Error();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<FaultPlan> plan_;
};

class FaultyReader : public ByteReader {
 public:
  FaultyReader(ByteReader& r, FaultPlan& plan) : r_(r), plan_(plan) {}
  Result<size_t> read(std::span<char> buf) override {
    if (Error e = plan_.tick()) return {0, e};
    return r_.read(buf);
  }

 private:
  ByteReader& r_;
  FaultPlan& plan_;
};

class FaultyWriter : public ByteWriter {
 public:
  FaultyWriter(ByteWriter& w, FaultPlan& plan) : w_(w), plan_(plan) {}
  Error write(std::string_view data) override {
    if (Error e = plan_.tick()) return e;
    return w_.write(data);
  }

 private:
  ByteWriter& w_;
  FaultPlan& plan_;
};

// The log, written by the bridge's main task and reader tasks.
class LockedLog : public ByteWriter {
 public:
  Error write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return {};
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

const std::string kBundle = R"("handover_id":"b1","items":[1,2,3],"note":"<ok>")";
const std::string kDeliver =
    R"({"handover_id":"b1","items":[1,2,3],"note":"\u003cok\u003e","type":"deliver"})";
const std::string kApplied = R"({"type":"applied","handover_id":"b1","applied":3})";

bool isBridgeLine(std::string_view line) {
  for (std::string_view fixed :
       {"extension said hello", "connected to the daemon",
        "dropped a frame from the extension: the daemon is not connected"}) {
    if (line == fixed) return true;
  }
  for (std::string_view prefix : {"disconnected: ", "native messaging input ended: "}) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

struct Outcome {
  Error runErr;
  std::vector<std::string> frames;                    // the extension's output, split into frames
  std::string trailing;                               // bytes after the last whole frame
  std::vector<std::vector<std::string>> connections;  // the requests of each
  bool reported = false;                              // the daemon got the "applied" report
  std::string log;
};

// The pump may outlive a run, blocked in a read of its input; the streams it
// reads, and the plan they consult, stay alive for the rest of the process
// (never destroyed, not even at exit).
auto& keptForThePump = *new std::vector<std::unique_ptr<ByteReader>>;
auto& keptPlans = *new std::vector<std::shared_ptr<FaultPlan>>;
auto& keptMu = *new std::mutex;

Outcome runScenario(FaultPlan& plan, TestDaemon& daemon) {
  Outcome out;
  auto inPipe = devkit::PipePair::make();
  auto outPipe = devkit::PipePair::make();
  EXPECT_FALSE(inPipe.err || outPipe.err);
  auto inReader = std::make_unique<devkit::PipeReader>(std::move(inPipe.value.reader));
  auto faultyIn = std::make_unique<FaultyReader>(*inReader, plan);
  FaultyReader& in = *faultyIn;
  {
    std::lock_guard lock(keptMu);
    keptPlans.push_back(plan.shared_from_this());
    keptForThePump.push_back(std::move(inReader));
    keptForThePump.push_back(std::move(faultyIn));
  }
  devkit::PipeWriter extInput = std::move(inPipe.value.writer);
  devkit::PipeWriter bridgeOutput = std::move(outPipe.value.writer);
  devkit::PipeReader extOutput = std::move(outPipe.value.reader);
  FaultyWriter faultyOut(bridgeOutput, plan);
  LockedLog log;
  std::mutex inputMu;  // extInput is written by two threads
  auto writeInput = [&](std::string_view payload) {
    std::lock_guard lock(inputMu);
    if (!extInput.isOpen()) return;
    extInput.setDeadline(deadlineAfter(kPatience));
    (void)extInput.write(frameOf(payload));
  };
  auto closeInput = [&] {
    std::lock_guard lock(inputMu);
    extInput.close();
  };

  // The daemon: greets, pushes the bundle, waits for the report.
  std::mutex dmu;
  std::atomic<bool> stopping{false};
  std::thread daemonSide([&] {
    for (;;) {
      Request hello, attach;
      auto c = daemon.acceptGreeted(&hello, &attach, kPatience);
      if (c.err) {
        if (stopping) return;
        continue;  // a connection the bridge gave up (an injected failure)
      }
      devkit::WsServerConn conn = std::move(c.value);
      {
        std::lock_guard lock(dmu);
        out.connections.push_back({hello.text, attach.text});
      }
      (void)pushBundle(conn, kBundle);
      for (;;) {
        auto req = readRequest(conn, kPatience);
        if (req.err) break;
        std::lock_guard lock(dmu);
        out.connections.back().push_back(req.value.text);
        if (req.value.text ==
            "{\"applied\":3,\"handover_id\":\"b1\",\"id\":" + std::to_string(req.value.id) +
                ",\"type\":\"browser.session.applied\"}\n") {
          out.reported = true;
          closeInput();  // the extension leaves once its report is in
        }
      }
    }
  });

  // The extension: reads frames, answers every deliver.
  std::string output;
  std::thread extension([&] {
    char buf[65536];
    size_t answered = 0;
    for (;;) {
      auto [n, err] = extOutput.read(buf);
      if (err) return;
      output.append(buf, n);
      // Answer each newly complete deliver frame.
      size_t at = 0;
      size_t delivers = 0;
      while (output.size() - at >= 4) {
        const uint32_t len = frameLength(output.data() + at);
        if (output.size() - at - 4 < len) break;
        if (output.compare(at + 4, len, kDeliver) == 0) delivers++;
        at += 4 + len;
      }
      for (; answered < delivers; answered++) writeInput(kApplied);
    }
  });

  writeInput(R"({"type":"hello","browser":"chrome","extension_version":"1","user_agent":"UA"})");
  config cfg{daemon.address()};
  std::stop_source ctx;
  std::promise<Error> done;
  std::future<Error> result = done.get_future();
  std::thread bridgeMain([&] { done.set_value(run(ctx.get_token(), cfg, in, faultyOut, log)); });
  if (result.wait_for(90s) != std::future_status::ready) {
    ADD_FAILURE() << "run did not end; log:\n" << log.text();
    std::abort();  // the run's thread holds this frame's objects
  }
  out.runErr = result.get();
  bridgeMain.join();

  // The bridge has returned: take the daemon and the extension down.
  stopping = true;
  daemon.listener().shutdownNow();
  daemonSide.join();
  closeInput();
  bridgeOutput.close();
  extension.join();
  out.log = log.text();

  size_t at = 0;
  while (output.size() - at >= 4) {
    const uint32_t len = frameLength(output.data() + at);
    if (output.size() - at - 4 < len) break;
    out.frames.push_back(output.substr(at + 4, len));
    at += 4 + len;
  }
  out.trailing = output.substr(at);
  return out;
}

void checkOutcome(const Outcome& o, const FaultPlan& plan) {
  // An error only when the hello itself could not be read.
  if (o.runErr) {
    EXPECT_TRUE(o.runErr.is(errInjected)) << o.runErr.text();
    EXPECT_TRUE(o.frames.empty());
  }
  EXPECT_EQ(o.trailing, "") << "a partial frame reached the extension";
  std::string lastStatus;
  for (const auto& f : o.frames) {
    if (f == kDeliver) continue;
    ASSERT_TRUE(f == R"({"connected":true,"type":"status"})" ||
                f.starts_with(R"({"connected":false,"reason":)"))
        << "unexpected frame " << f;
    ASSERT_TRUE(json::validate(f).ok()) << f;
    const std::string kind = f.substr(0, 20);
    EXPECT_NE(kind, lastStatus) << "two statuses alike in a row";
    lastStatus = kind;
  }
  for (const auto& conn : o.connections) {
    ASSERT_GE(conn.size(), 2u);
    EXPECT_EQ(conn[0],
              "{\"client\":\"omrel-bridge\",\"id\":1,\"protocols\":[2],\"type\":\"hello\"}\n");
    EXPECT_EQ(conn[1],
              "{\"browser\":\"chrome\",\"extension_version\":\"1\",\"id\":2,"
              "\"type\":\"browser.bridge.attach\",\"user_agent\":\"UA\"}\n");
    for (size_t i = 2; i < conn.size(); i++) {
      EXPECT_EQ(conn[i], "{\"applied\":3,\"handover_id\":\"b1\",\"id\":" + std::to_string(i + 1) +
                             ",\"type\":\"browser.session.applied\"}\n");
    }
  }
  size_t start = 0;
  while (start < o.log.size()) {
    const size_t nl = o.log.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << "a partial log line";
    const std::string_view line = std::string_view(o.log).substr(start, nl - start);
    ASSERT_TRUE(line.starts_with("omrel-bridge: ")) << line;
    EXPECT_TRUE(isBridgeLine(line.substr(14))) << line;
    start = nl + 1;
  }
  if (!plan.fired()) {
    EXPECT_TRUE(o.reported) << "the run met no failure but did not get through";
    EXPECT_FALSE(o.runErr);
  }
}

TEST(FaultLoopTest, EveryFailedIoCallEndsInADocumentedStateWithNothingCorrupted) {
  int n = 0;
  for (;; n++) {
    SCOPED_TRACE("failing I/O call " + std::to_string(n));
    TestDaemon daemon;
    auto shared = std::make_shared<FaultPlan>(n, daemon.address());
    FaultPlan& plan = *shared;
    PlanSwitch::get().use(shared);
    Outcome o = runScenario(plan, daemon);
    PlanSwitch::get().use(nullptr);
    checkOutcome(o, plan);
    if (::testing::Test::HasFatalFailure()) return;
    if (!plan.fired()) break;
    ASSERT_LT(n, 500) << "the scenario never got through";
  }
  std::printf("fault loop: %d runs, each with one failed I/O call\n", n);
}

}  // namespace
}  // namespace omrel::e2e
