// Tests of omrel-extsim: the real executable driving fake_bridge.py, a
// script that speaks native-messaging frames like the bridge and reports
// every frame it gets on its standard error.
#include "extsim.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "child_process.h"
#include "testing/tempdir.h"

namespace omrel::extsim {
namespace {

using devkit::ChildOptions;
using devkit::ChildProcess;

// Bound on each wait for omrel-extsim: reading all of its output, and then its exit.
constexpr auto kPrompt = std::chrono::seconds(30);

struct ExtsimRun {
  std::string out;
  devkit::ExitStatus status;
};

// Runs omrel-extsim with args; typed (when given) is its standard input,
// written before the input is closed.
ExtsimRun runExtsim(std::vector<std::string> args,
                    std::optional<std::string> typed = std::nullopt) {
  // Tests that need the bridge's script to play out pass --ignore-stdin, because a null standard
  // input ends at once and closes the bridge's input.
  ChildOptions o;
  o.argv = {OMREL_EXTSIM_PATH};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  if (!typed) o.in = ChildOptions::Stream::null;
  // Only omrel-extsim's standard output is captured; its standard error goes to the test's log.
  o.err = ChildOptions::Stream::inherit;
  auto [child, err] = ChildProcess::start(o);
  EXPECT_FALSE(err) << err.text();
  if (typed) {
    // The whole typed text is written and closed before any output is read, so extsim sees its end
    // of input right after the text.
    EXPECT_FALSE(child.in().write(*typed));
    child.in().close();
  }
  ExtsimRun r;
  // One deadline covers the whole read loop, not each read.
  child.out().setDeadline(std::chrono::steady_clock::now() + kPrompt);
  char buf[4096];
  for (;;) {
    auto [n, rerr] = child.out().read(buf);
    r.out.append(buf, n);
    // The loop ends at end of output, on an error, or at the deadline.
    if (rerr) break;
  }
  auto st = child.waitFor(kPrompt);
  EXPECT_TRUE(st.has_value()) << r.out;
  if (st) r.status = *st;
  return r;
}

// The argv of fake_bridge.py running the named script with its arguments.
std::vector<std::string> fake(std::initializer_list<std::string> script) {
  std::vector<std::string> v = {OMREL_FAKE_BRIDGE_PATH};
  v.insert(v.end(), script);
  return v;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Checks that lines appear in this order. Lines from the bridge's log and
// extsim's own lines come from different threads, so each list holds lines
// of one source only. A line ending in "..." only has to start that way.
void expectLines(const std::string& out, std::initializer_list<std::string> lines) {
  // Each expected line must appear as a whole line after the previous match. Searching from at - 1
  // lets the previous line's closing newline serve as the next line's opening one.
  size_t at = 0;
  for (std::string line : lines) {
    bool prefix = line.size() > 3 && line.compare(line.size() - 3, 3, "...") == 0;
    if (prefix) line.resize(line.size() - 3);
    size_t found =
        out.find((at == 0 ? "" : "\n") + line + (prefix ? "" : "\n"), at == 0 ? 0 : at - 1);
    // A first line at the very start of out has no newline before it, so it is matched as a prefix
    // of out.
    if (found == std::string::npos && at == 0 && out.rfind(line, 0) == 0) found = 0;
    EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\nin:\n" << out;
    if (found != std::string::npos) at = found + line.size() + 1;
  }
}

TEST(ExtsimTest, SaysHelloShowsFramesAnswersDeliversAndExitsWithTheBridgesStatus) {
  ExtsimRun r = runExtsim(concat({"--ignore-stdin", "--browser", "firefox", "--extension-version",
                                  "1.2", "--user-agent", "UA <1>"},
                                 fake({"conversation"})));
  EXPECT_EQ(r.status.shellCode(), 3);
  expectLines(r.out, {"[bridge] got {\"browser\":\"firefox\",\"extension_version\":\"1.2\","
                      "\"type\":\"hello\",\"user_agent\":\"UA \\u003c1\\u003e\"}"});
  expectLines(r.out, {
                         "<- status connected",
                         "<- deliver handover_id=\"a\" items=3 (52 bytes)",
                         "-> applied handover_id=\"a\" applied=3",
                         "<- deliver handover_id=\"b\" (49 bytes)",
                         "-> applied handover_id=\"b\" applied=1",
                         "<- status not connected: websocket: close 1001 (going away)",
                         "<- {\"n\":1,\"type\":\"surprise\"}",
                         "<- {}",
                         "bridge exited: exit status 3 (2 delivered, 2 answered)",
                     });
  // The bridge received exactly the reports, in the bridge's JSON form.
  expectLines(r.out, {"[bridge] got {\"applied\":3,\"handover_id\":\"a\",\"type\":\"applied\"}",
                      "[bridge] got {\"applied\":1,\"handover_id\":\"b\",\"type\":\"applied\"}"});
  expectLines(r.out, {"[bridge] omrel-bridge: a last line without its end (no line end)"});
}

// With --deliveries 2 the input closes after h1's answer, the bridge ends with status 0, and h2 is
// shown but gets no report.
TEST(ExtsimTest, FailAnswersWithAnErrorAndDeliveriesEndsTheRun) {
  ExtsimRun r = runExtsim(concat(
      {"--ignore-stdin", "--fail", "quota exceeded", "--deliveries", "2"}, fake({"deliver", "5"})));
  EXPECT_EQ(r.status.shellCode(), 0);
  expectLines(r.out, {
                         "-> applied handover_id=\"h0\" applied=0 error=\"quota exceeded\"",
                         "-> applied handover_id=\"h1\" applied=0 error=\"quota exceeded\"",
                         "closing the bridge's standard input: 2 deliveries answered",
                     });
  expectLines(r.out, {"[bridge] input ended"});
  EXPECT_NE(
      r.out.find("[bridge] got {\"applied\":0,\"error\":\"quota exceeded\",\"handover_id\":\"h1\","
                 "\"type\":\"applied\"}"),
      std::string::npos)
      << r.out;
  // Deliveries after the input was closed are shown but not answered.
  EXPECT_EQ(r.out.find("-> applied handover_id=\"h2\""), std::string::npos) << r.out;
}

// The typed text covers a CR LF end, a blank line, a line that is not JSON, and a last line with
// no newline.
TEST(ExtsimTest, SendsTypedLinesAsFramesAndTheirEndClosesTheBridgesInput) {
  ExtsimRun r = runExtsim(
      concat({"--no-hello"}, fake({"echo"})),
      "{\"type\": \"hello\"}\r\n\nnot json\n{\"type\":\"applied\",\"handover_id\":\"x\"}");
  EXPECT_EQ(r.status.shellCode(), 0);
  // Sent as typed; shown compact.
  expectLines(r.out, {
                         "-> {\"type\":\"hello\"}",
                         "not sent: not one JSON text: ...",
                         "-> {\"type\":\"applied\",\"handover_id\":\"x\"}",
                         "closing the bridge's standard input: standard input ended",
                     });
  expectLines(r.out, {
                         "[bridge] got {\"type\": \"hello\"}",
                         "[bridge] got {\"type\":\"applied\",\"handover_id\":\"x\"}",
                         "[bridge] input ended",
                     });
}

TEST(ExtsimTest, ConfigDirAndDaemonSetUpTheBridgesConfiguration) {
  TempDir dir;
  // The end of (empty) standard input ends the run.
  ExtsimRun r = runExtsim(
      concat({"--config-dir", dir.str(), "--daemon", "127.0.0.1:4567"}, fake({"env"})), "");
  expectLines(r.out, {"[bridge] config dir " + dir.str(),
                      "[bridge] config file {\"daemon\":\"127.0.0.1:4567\"}"});
  std::ifstream file(dir.path() / "omrel" / "bridge.json");
  std::string content((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(content, "{\"daemon\":\"127.0.0.1:4567\"}\n");
}

TEST(ExtsimTest, ReportsABridgeEndedBySignalOrGarbledOutput) {
  ExtsimRun died = runExtsim(concat({"--ignore-stdin"}, fake({"die"})));
  // Expected 137 for SIGKILL (9), matching run's 128-plus-signal convention.
  EXPECT_EQ(died.status.shellCode(), 128 + SIGKILL);
  expectLines(died.out, {"bridge exited: killed by signal 9 (0 delivered, 0 answered)"});

  // An impossible frame: it is reported, the rest of the output is taken
  // without blocking the bridge, and the run ends normally.
  ExtsimRun garbled = runExtsim(concat({"--deliveries", "1"}, fake({"garbled"})), "");
  EXPECT_EQ(garbled.status.shellCode(), 0);
  expectLines(garbled.out, {"reading the bridge's frames failed: native messaging frame is larger "
                            "than 1 MiB (4294967295 bytes announced)"});
  expectLines(garbled.out, {"[bridge] input ended"});
}

TEST(ExtsimTest, SigtermClosesTheBridgesInputAndTimeoutEndsTheRun) {
  {
    ChildOptions o;
    o.argv = concat({OMREL_EXTSIM_PATH, "--ignore-stdin"}, fake({"echo"}));
    o.in = ChildOptions::Stream::null;
    o.err = ChildOptions::Stream::inherit;
    auto [child, err] = ChildProcess::start(o);
    ASSERT_FALSE(err) << err.text();
    // Once the bridge has its hello, extsim is up and watching for signals.
    std::string out;
    char buf[4096];
    child.out().setDeadline(std::chrono::steady_clock::now() + kPrompt);
    while (out.find("[bridge] got ") == std::string::npos) {
      auto [n, rerr] = child.out().read(buf);
      out.append(buf, n);
      ASSERT_FALSE(rerr) << out;
    }
    // extsim's SIGTERM handler calls stop(); the echo bridge then sees its input end and exits 0,
    // which extsim passes on.
    child.terminate();
    auto st = child.waitFor(kPrompt);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->shellCode(), 0);
  }
  // An echo bridge never ends by itself, so only the time-out can end this run.
  ExtsimRun r = runExtsim(concat({"--ignore-stdin", "--timeout", "1"}, fake({"echo"})));
  EXPECT_EQ(r.status.shellCode(), timeoutExitStatus);
  expectLines(r.out,
              {"time-out: the bridge still runs after 1 s",
               "closing the bridge's standard input: stop requested", "[bridge] input ended"});
}

TEST(ExtsimOptionsTest, RefusesBadCommandLines) {
  // In order: no bridge, --deliveries below 1, a non-number --timeout, --daemon without
  // --config-dir, an empty --fail, an unknown option, and an option missing its value.
  const std::vector<std::string> cases[] = {
      {},
      {"--deliveries", "0", "bridge"},
      {"--timeout", "soon", "bridge"},
      {"--daemon", "127.0.0.1:1", "bridge"},
      {"--fail", "", "bridge"},
      {"--what", "bridge"},
      {"--browser"},
  };
  for (const auto& args : cases)
    EXPECT_TRUE(parseOptions(args).err) << (args.empty() ? "" : args[0]);
  // After --, a bridge name starting with dashes is taken as the executable.
  auto [o, err] = parseOptions({"--no-answer", "--", "--odd-name", "arg"});
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(o.answer);
  EXPECT_EQ(o.bridge, (std::vector<std::string>{"--odd-name", "arg"}));
}

}  // namespace
}  // namespace omrel::extsim
