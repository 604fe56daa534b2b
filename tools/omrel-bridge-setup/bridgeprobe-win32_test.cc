// Starting a host program on Windows (under Wine in the tests): the exit
// status and the standard error come back as the doctor reports them.
#include "bridgeprobe.h"

#include <gtest/gtest.h>

#include <string>

#include "hostsystem.h"

namespace omrel::setup {
namespace {

TEST(RunHostOnWindows, AProgramThatExitsAtOnceGivesItsStatusAndStandardError) {
  auto root = hostSystem().env("SystemRoot");
  ASSERT_TRUE(root && !root->empty());
  const std::string cmd = *root + "\\system32\\cmd.exe";
  const BridgeProbe::HostRun r = runHost(cmd, {"/d", "/c", "echo no library 1>&2 & exit 7"});
  ASSERT_FALSE(r.startErr) << r.startErr.text();
  EXPECT_FALSE(r.status);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exit, "exited with status 7");
  EXPECT_NE(r.errors.find("no library"), std::string::npos) << r.errors;
}

TEST(RunHostOnWindows, AMissingProgramCannotBeStarted) {
  const BridgeProbe::HostRun r =
      runHost("C:\\nonexistent\\omrel-bridge.exe", {"chrome-extension://x/"});
  EXPECT_TRUE(r.startErr);
}

}  // namespace
}  // namespace omrel::setup
