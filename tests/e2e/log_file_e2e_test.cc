// The optional log file ("log" in bridge.json), seen from outside: what the
// bridge writes to standard error and to the file, with and without the key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bridge_harness.h"

namespace omrel::e2e {
namespace {

const std::string kConnected = R"({"connected":true,"type":"status"})";

// Frames the relay loop ignores, each with the line the bridge writes about it
// when it keeps a log file. Each carries the word "s3cret", which must never
// reach a log.
struct Ignored {
  std::string frame;
  std::string line;
};
const Ignored kIgnored[] = {
    {"not json s3cret", "ignored a frame from the extension: not JSON"},
    {R"(["s3cret"])", "ignored a frame from the extension: not a JSON object"},
    {R"({"type":"applied","handover_id":"s3cret","applied":"3"})",
     "ignored a frame from the extension: \"applied\" is not an integer literal within 64 bits"},
    {R"({"type":"applied","handover_id":"s3cret","applied":2.5})",
     "ignored a frame from the extension: \"applied\" is not an integer literal within 64 bits"},
    {R"({"type":"s3cret","handover_id":"h"})",
     "ignored a frame from the extension: its \"type\" is not \"applied\""},
    {R"({"type":"applied","applied":1,"error":"s3cret"})",
     "ignored a frame from the extension: an \"applied\" message without a \"handover_id\""},
};

// The bridge's standard error. Under Wine, the lines Wine itself writes
// there as the process ends ("wine client error:…") are left out.
std::string bridgeLines(const std::string& log) {
  if (!bridgeUnderWine()) return log;
  std::string out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("wine", 0) != 0) out += line + "\n";
  }
  return out;
}

class LogFileE2E : public ::testing::Test {
 protected:
  // Starts the bridge with the configuration's extra members (JSON text
  // after the daemon's), says hello and accepts its greeted connection.
  void startConnected(const std::string& extra) {
    std::string config = configFor(daemon.address());
    config.insert(config.size() - 1, extra);
    writeConfig(dir.path(), config);
    bridge = Bridge::start(dir.path());
    ASSERT_NE(bridge, nullptr);
    ASSERT_FALSE(bridge->sendHello());
    auto c = daemon.acceptGreeted();
    ASSERT_FALSE(c.err) << c.err.text();
    conn = std::move(c.value);
    auto status = bridge->readFrame();
    ASSERT_FALSE(status.err) << status.err.text();
    ASSERT_EQ(status.value, kConnected);
  }

  // Sends every ignored frame and then one good report, which the daemon
  // must get; the extension then leaves and the bridge must exit 0.
  void relayAndLeave() {
    for (const Ignored& i : kIgnored) ASSERT_FALSE(bridge->send(i.frame));
    ASSERT_FALSE(bridge->send(R"({"type":"applied","handover_id":"h1","applied":2})"));
    auto r = readRequest(conn);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(
        r.value.text,
        "{\"applied\":2,\"handover_id\":\"h1\",\"id\":3,\"type\":\"browser.session.applied\"}\n");
    bridge->closeInput();
    auto st = bridge->waitExit();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->shellCode(), 0) << bridge->log();
  }

  std::string fileText(const std::string& rel) {
    std::ifstream in(dir.path() / "omrel" / rel, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TempDir dir;
  TestDaemon daemon;
  std::unique_ptr<Bridge> bridge;
  devkit::WsServerConn conn;
};

TEST_F(LogFileE2E, WithTheKeyEveryLineGoesToTheFileStampedAndIgnoredFramesAreExplained) {
  startConnected(R"(,"log":"bridge.log")");
  relayAndLeave();
  std::string want = "omrel-bridge: extension said hello\nomrel-bridge: connected to the daemon\n";
  for (const Ignored& i : kIgnored) want += "omrel-bridge: " + i.line + "\n";
  EXPECT_EQ(bridgeLines(bridge->log()), want);

  // The same lines in the file, each after the UTC time and the bridge's pid.
  const std::string file = fileText("bridge.log");
  const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[(\d+)\] (.*)$)");
  std::istringstream lines(file);
  std::string line, unstamped;
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, stamped)) << line;
    if (!bridgeUnderWine()) {
      EXPECT_EQ(m[1].str(), std::to_string(bridge->pid()));
    }
    unstamped += m[2].str() + "\n";
  }
  EXPECT_EQ(unstamped, want);
  EXPECT_EQ(file.find("s3cret"), std::string::npos) << file;
}

TEST_F(LogFileE2E, WithoutTheKeyStandardErrorIsUnchangedAndIgnoredFramesAreSilent) {
  startConnected("");
  relayAndLeave();
  EXPECT_EQ(bridgeLines(bridge->log()),
            "omrel-bridge: extension said hello\nomrel-bridge: connected to the daemon\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "omrel" / "bridge.log"));
}

TEST_F(LogFileE2E, AFileThatCannotBeOpenedIsOneLineAndTheBridgeRunsOn) {
  startConnected(R"(,"log":"no-such-folder/bridge.log")");
  relayAndLeave();
  const std::string log = bridge->log();
  const std::string first = log.substr(0, log.find('\n') + 1);
  EXPECT_EQ(first.rfind("omrel-bridge: cannot write the log file ", 0), 0u) << log;
  EXPECT_NE(first.find("bridge.log: "), std::string::npos) << log;
  // Everything else as without the key: the ignored frames are explained.
  EXPECT_NE(log.find("omrel-bridge: connected to the daemon\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

}  // namespace
}  // namespace omrel::e2e
