// The doctor's word on who owns the daemon.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/dial.h"
#include "doctor.h"
#include "fakes_test.h"

namespace omrel::setup {
namespace {

// Runs the doctor with default options on a fresh FakeWindows and a healthy bridge whose greet
// returns the given greeting, then gives the formatted "daemon" check. It returns "" when no such
// check exists, so a missing check fails the caller's EXPECT_EQ instead of crashing.
std::string daemonLine(const BridgeProbe::Greeting& greeting) {
  FakeWindows sys;
  BridgeProbe probe = healthyBridge();
  probe.greet = [&](const std::string&) { return greeting; };
  auto checks = doctor(sys, {}, probe);
  EXPECT_FALSE(checks.err);
  for (const Check& c : checks.value) {
    if (c.subject == "daemon") return formatCheck(c);
  }
  return "";
}

// An ok greeting gets "; its owner: …" added after the fixed greeting text, whatever the owner
// text says. A foreign owner turns the line into a FAIL with advice.
TEST(DoctorOwner, NamesTheOwnerBesideTheGreetingAndAForeignOwnerAsTheCause) {
  const std::string greeted =
      "daemon: 127.0.0.1:9700 answered the bridge's greeting with protocol 2 (the doctor closed "
      "the connection before attaching, so the daemon pushed nothing)";
  EXPECT_EQ(daemonLine({2, {}, "your own account (uid 1000)"}),
            "ok   " + greeted + "; its owner: your own account (uid 1000)");
  EXPECT_EQ(daemonLine({2,
                        {},
                        "not known (process 4, the system: a listener of its kernel "
                        "HTTP service)"}),
            "ok   " + greeted +
                "; its owner: not known (process 4, the system: a listener of its kernel HTTP "
                "service)");
  // As the expected line below shows, wrapping errDaemonOfAnotherUser between these two pieces
  // reads "…belongs to another user (uid 1001)".
  const Error refused = Error::wrap("the daemon at 127.0.0.1:9700 belongs to ",
                                    errDaemonOfAnotherUser, " (uid 1001)");
  // foreignOwner is set, so the doctor words the error as a refusal of a reachable daemon. Without
  // the flag, the reason is printed bare, as the last case shows.
  EXPECT_EQ(daemonLine({0, refused, "", true}),
            "FAIL daemon: 127.0.0.1:9700 is reachable, but the daemon at 127.0.0.1:9700 belongs "
            "to another user (uid 1001), so the bridge refuses it: stop the program of that "
            "account that listens there and start the daemon as yourself");
  // An owner that could not be found is the bridge's reason, as it stands.
  EXPECT_EQ(daemonLine({0, Error::make("find the owner of the daemon at 127.0.0.1:9700: x")}),
            "FAIL daemon: find the owner of the daemon at 127.0.0.1:9700: x");
}

}  // namespace
}  // namespace omrel::setup
