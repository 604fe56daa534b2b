// Starting a host program on Windows (under Wine in the tests): the exit
// status and the standard error come back as the doctor reports them, and
// what the host started ends with its job.
#include "bridgeprobe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "hostsystem.h"

namespace omrel::setup {
namespace {

TEST(RunHostOnWindows, AProgramThatExitsAtOnceGivesItsStatusAndStandardError) {
  auto root = hostSystem().env("SystemRoot");
  ASSERT_TRUE(root && !root->empty());
  const std::string cmd = *root + "\\system32\\cmd.exe";
  const BridgeProbe::HostRun r =
      runHost(hostSystem(), cmd, {"/d", "/c", "echo no library 1>&2 & exit 7"});
  ASSERT_FALSE(r.startErr) << r.startErr.text();
  EXPECT_FALSE(r.status);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exit, "exited with status 7");
  EXPECT_NE(r.errors.find("no library"), std::string::npos) << r.errors;
}

TEST(RunHostOnWindows, WhatTheHostStartedEndsWithItsJob) {
  auto root = hostSystem().env("SystemRoot");
  ASSERT_TRUE(root && !root->empty());
  const std::string cmd = *root + "\\system32\\cmd.exe";
  // The host ends at once; the program it started holds its output open.
  const auto started = std::chrono::steady_clock::now();
  const BridgeProbe::HostRun r =
      runHost(hostSystem(), cmd, {"/d", "/c", "start /b ping -n 120 127.0.0.1 & exit 0"});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.startErr) << r.startErr.text();
  EXPECT_EQ(r.exit, "exited with status 0");
  EXPECT_TRUE(r.streamsHeld);
  EXPECT_LT(took, hostExitTimeout + std::chrono::seconds(10));
}

TEST(RunHostOnWindows, AMissingProgramCannotBeStarted) {
  const BridgeProbe::HostRun r =
      runHost(hostSystem(), "C:\\nonexistent\\omrel-bridge.exe", {"chrome-extension://x/"});
  EXPECT_TRUE(r.startErr);
}

}  // namespace
}  // namespace omrel::setup
