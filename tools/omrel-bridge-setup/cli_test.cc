#include "cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes_test.h"

namespace omrel::setup {
namespace {

struct Outcome {
  int status;
  Output out, err;
};

Outcome runWith(FakeWindows& sys, std::vector<std::string> args,
                const BridgeProbe& probe = healthyBridge()) {
  Outcome r{};
  r.status = runSetup(args, sys, probe, r.out.print(), r.err.print());
  return r;
}

TEST(CommandLine, UnusableCommandLinesExitWithTwoAndSaySo) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{}, "no command given"},
      {{"instal"}, "unknown command \"instal\""},
      {{"install", "--chrome-extension-id"}, "--chrome-extension-id needs a value"},
      {{"install", "--frobnicate"}, "install does not take \"--frobnicate\""},
      {{"uninstall", "--browser", "chrome"}, "uninstall does not take \"--browser\""},
      {{"doctor", "--system"}, "doctor does not take \"--system\""},
      {{"doctor", "--chrome-extension-id", "x"},
       "chrome extension id \"x\" is not 32 letters from a to p"},
      {{"doctor", "--bridge=C:\\x.exe"}, "doctor does not take \"--bridge=C:\\\\x.exe\""},
      {{"doctor", "--browser", "netscape"}, "unknown browser \"netscape\""},
  };
  for (const Case& c : cases) {
    FakeWindows sys;
    Outcome r = runWith(sys, c.args);
    EXPECT_EQ(r.status, 2) << c.error;
    ASSERT_EQ(r.err.lines.size(), 1u) << c.error;
    EXPECT_NE(r.err.lines[0].find(c.error), std::string::npos) << r.err.lines[0];
    EXPECT_TRUE(sys.values.empty()) << c.error;
  }
}

TEST(CommandLine, VersionNamesTheTool) {
  FakeWindows sys;
  Outcome r = runWith(sys, {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.lines, std::vector<std::string>{"omrel-bridge-setup " OMREL_VERSION});
}

TEST(CommandLine, HelpNamesEveryCommand) {
  FakeWindows sys;
  for (const char* help : {"--help", "-h", "help"}) {
    Outcome r = runWith(sys, {help});
    EXPECT_EQ(r.status, 0);
    const std::string text = r.out.all();
    for (const char* word :
         {"install", "uninstall", "doctor", "--chrome-extension-id", "--firefox-extension-id",
          "--browser", "--bridge", "--manifest-dir", "--system", "--no-start", "--version"}) {
      EXPECT_NE(text.find(word), std::string::npos) << word;
    }
  }
}

TEST(CommandLine, InstallTakesBothOptionFormsAndDoctorExitsZeroOnlyWhenAllIsOk) {
  FakeWindows sys;
  sys.keys.insert("Software\\Google\\Chrome");
  Outcome r = runWith(sys, {"doctor"});
  EXPECT_EQ(r.status, 1);

  r = runWith(sys, {"install", "--chrome-extension-id=" + chromeId, "--browser", "chrome"});
  ASSERT_EQ(r.status, 0) << r.err.all();
  r = runWith(sys, {"doctor"});
  EXPECT_EQ(r.status, 0) << r.out.all();
  EXPECT_EQ(r.out.lines.front(),
            "ok   omrel-bridge-setup " OMREL_VERSION
            ": checks the set-up; the bridge beside it is /opt/omrel/omrel-bridge");
  ASSERT_GE(r.out.lines.size(), 2u);
  EXPECT_EQ(r.out.lines.back(),
            std::to_string(r.out.lines.size() - 1) + " ok, 0 warnings, 0 failures");
  EXPECT_EQ(r.out.lines[r.out.lines.size() - 2],
            "ok   daemon: 127.0.0.1:9700 answered the bridge's greeting with protocol 2 (the "
            "doctor closed the "
            "connection before attaching, so the daemon pushed nothing)");

  BridgeProbe down = healthyBridge();
  down.greet = [](const std::string&) {
    return BridgeProbe::Greeting{
        0, Error::make("greet the daemon: websocket: close 1006 (abnormal closure)")};
  };
  r = runWith(sys, {"doctor"}, down);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.lines[r.out.lines.size() - 2],
            "FAIL daemon: greet the daemon: websocket: close 1006 (abnormal closure)");
  EXPECT_EQ(r.out.lines.back(),
            std::to_string(r.out.lines.size() - 2) + " ok, 0 warnings, 1 failure");

  r = runWith(sys, {"install", "--chrome-extension-id", "not-an-id"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.lines.at(0),
            "omrel-bridge-setup: chrome extension id \"not-an-id\" is not 32 letters from a to p");

  r = runWith(sys, {"uninstall"});
  EXPECT_EQ(r.status, 0) << r.err.all();
  EXPECT_TRUE(sys.values.empty());
}

}  // namespace
}  // namespace omrel::setup
