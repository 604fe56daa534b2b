#include "bridgeprobe.h"

#include <gtest/gtest.h>

#include <string>

namespace omrel::setup {
namespace {

TEST(GreetDaemon, ReportsTheBridgesOwnConnectError) {
  // Nothing listens on port 1 of the loopback address.
  const BridgeProbe::Greeting g = probeDaemon("127.0.0.1:1");
  ASSERT_TRUE(g.err);
  const std::string prefix = "connect to the daemon at 127.0.0.1:1: ";
  EXPECT_EQ(g.err.text().substr(0, prefix.size()), prefix) << g.err.text();
}

}  // namespace
}  // namespace omrel::setup
