// The bridge at start-up, before it relays anything: a configuration path
// that names something other than a small regular file, and standard
// descriptors the launcher left closed. POSIX only: the Windows build has
// neither named pipes at such a path nor numbered descriptors.
#include <gtest/gtest.h>

#include <string>

#include "bridge_harness.h"
#include "extension/frame.h"
#include "testing/unusual_files.h"

namespace omrel::e2e {
namespace {

using namespace std::chrono_literals;

TEST(StartupTest, AConfigurationThatIsNotASmallRegularFileEndsTheBridgeAtOnceWithStatusOne) {
  if (bridgeUnderWine()) GTEST_SKIP() << "named pipes and devices at a path are POSIX's";
  for (const UnusualFile& f : unusualFiles()) {
    TempDir dir;
    dir.mkdir("omrel");
    const std::string path = devkit::bridgeConfigPath(dir.str());
    ASSERT_TRUE(f.make(path)) << f.name;
    auto bridge = Bridge::start(dir.str());
    ASSERT_TRUE(bridge) << f.name;
    auto exit = bridge->waitExit(10s);
    ASSERT_TRUE(exit) << f.name << ": the bridge still runs";
    EXPECT_EQ(exit->shellCode(), 1) << f.name;
    const std::string log = bridge->log();
    EXPECT_EQ(log.rfind("omrel-bridge: read " + path + ": ", 0), 0u) << f.name << ": " << log;
    EXPECT_NE(log.find(f.errorMentions), std::string::npos) << f.name << ": " << log;
  }
}

// The bridge started through a shell that closes one of its descriptors
// first (redirect: "<&-" or ">&-"), its other streams on pipes.
devkit::ChildProcess startWithClosed(const std::string& configDir, const char* redirect) {
  devkit::ChildOptions opts;
  opts.argv = {"/bin/sh", "-c", std::string("exec \"$0\" ") + redirect, OMREL_BRIDGE_PATH};
  opts.env = devkit::configDirEnvironment(configDir);
  auto child = devkit::ChildProcess::start(opts);
  EXPECT_FALSE(child.err) << child.err.text();
  return std::move(child.value);
}

TEST(StartupTest, StartedWithItsInputClosedTheBridgeEndsAtOnceAsAtTheEndOfInput) {
  if (bridgeUnderWine()) GTEST_SKIP() << "descriptors are POSIX's";
  TempDir dir;
  devkit::ChildProcess child = startWithClosed(dir.str(), "<&-");
  auto exit = child.waitFor(10s);
  ASSERT_TRUE(exit) << "the bridge still runs: its input was taken by a descriptor of its own";
  EXPECT_EQ(exit->shellCode(), 0);
}

TEST(StartupTest, StartedWithItsOutputClosedTheBridgeEndsWithStatusZeroAtItsFirstWrite) {
  if (bridgeUnderWine()) GTEST_SKIP() << "descriptors are POSIX's";
  TempDir dir;
  // A daemon that does not listen: the first write is the "not connected"
  // status, right after the first attempt.
  std::string address;
  {
    TestDaemon gone;
    address = gone.address();
  }
  writeConfig(dir.str(), configFor(address));
  devkit::ChildProcess child = startWithClosed(dir.str(), ">&-");
  child.in().setDeadline(deadlineAfter(kPatience));
  ASSERT_FALSE(child.in().write(
      frameOf(R"({"type":"hello","browser":"chrome","extension_version":"1","user_agent":"UA"})")));
  auto exit = child.waitFor(10s);
  ASSERT_TRUE(exit) << "the bridge still runs after its first write";
  EXPECT_EQ(exit->shellCode(), 0);
}

}  // namespace
}  // namespace omrel::e2e
