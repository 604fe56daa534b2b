#include "probedaemon.h"

#include <gtest/gtest.h>

#include <stop_token>

#include "base/clock.h"
#include "daemon/dial.h"
#include "platform/socket.h"

namespace omrel::setup {
namespace {

TEST(ProbeDaemon, AnswersTheBridgesGreetingOnLoopbackAndStopsWithAConnectionOpen) {
  auto daemon = ProbeDaemon::start();
  ASSERT_FALSE(daemon.err) << daemon.err.text();
  const std::string addr = daemon.value->address();
  EXPECT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  EXPECT_NE(addr, "127.0.0.1:0");
  // The bridge's own greeting code, which stops before the attach.
  auto protocol = greetDaemon(std::stop_token{}, addr);
  ASSERT_FALSE(protocol.err) << protocol.err.text();
  EXPECT_EQ(protocol.value, 2);
  EXPECT_EQ(daemon.value->greeted(), 0);  // no attach, no completed greeting
  // A connection that never speaks: destroying the daemon still returns.
  auto idle = TcpSocket::dial(addr, deadlineAfter(std::chrono::seconds(5)));
  ASSERT_FALSE(idle.err) << idle.err.text();
  daemon.value.reset();
}

}  // namespace
}  // namespace omrel::setup
