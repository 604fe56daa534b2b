/*
 * Tests of the doctor on FakeWindows with the healthy bridge probe, so only browser checks can
 * fail. They cover following the registry value to the manifest, resolving a relative bridge path,
 * starting the bridge the way Chrome does, the extension ids asked for, and a policy that turns
 * per-user hosts off. Each test edits the same fake between doctor runs, so the order of its steps
 * sets what every later run sees.
 */
#include "doctor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes_test.h"
#include "hostmanifest.h"

namespace omrel::setup {
namespace {

// Only Chrome's vendor key exists, so Chrome counts as present and is checked without a manifest.
// That fails with the missing HKEY_CURRENT_USER key.
TEST(DoctorOnWindows, FollowsTheRegistryToTheManifest) {
  FakeWindows sys;
  sys.keys.insert("Software\\Google\\Chrome");
  const std::string key = "Software\\Google\\Chrome\\NativeMessagingHosts\\com.omrel.bridge";

  auto checks = doctor(sys, {}, healthyBridge());
  ASSERT_FALSE(checks.err);
  EXPECT_EQ(failures(checks.value), "FAIL Google Chrome: no registry key HKEY_CURRENT_USER\\" +
                                        key + " (run omrel-bridge-setup install)\n");

  InstallOptions o;
  o.chromiumIds = {chromeId};
  o.browsers = {"chrome"};
  // Install with one allowed id writes the manifest under LOCALAPPDATA and points the registry
  // value at it. Its printed lines are dropped.
  ASSERT_FALSE(install(sys, o, [](std::string_view) {}));
  checks = doctor(sys, {}, healthyBridge());
  EXPECT_EQ(failures(checks.value), "");
  // afterFirst drops the version line, so the first browser check is the registry one.
  EXPECT_EQ(formatCheck(afterFirst(checks.value).front()),
            "ok   Google Chrome: HKEY_CURRENT_USER\\" + key +
                " points at C:\\Users\\u\\AppData\\Local\\omrel\\com.omrel.bridge.json");

  // A value that names a file the fake lacks gives the "no manifest" failure.
  sys.values[key] = "C:\\elsewhere\\com.omrel.bridge.json";
  checks = doctor(sys, {}, healthyBridge());
  EXPECT_EQ(failures(checks.value),
            "FAIL Google Chrome: no manifest at C:\\elsewhere\\com.omrel.bridge.json (run "
            "omrel-bridge-setup install)\n");

  // A relative bridge path is taken from the manifest's folder, as Windows
  // browsers do.
  sys.values[key] = "C:\\Users\\u\\AppData\\Local\\omrel\\com.omrel.bridge.json";
  // The manifest now names the bridge relatively, so the doctor must join it to the manifest's
  // folder.
  const std::string manifest = sys.values[key];
  sys.files[manifest] =
      manifestText(Family::chromium, "bin\\omrel-bridge.exe", std::vector<std::string>{chromeId})
          .value;
  checks = doctor(sys, {}, healthyBridge());
  EXPECT_EQ(failures(checks.value),
            "FAIL Google Chrome: the bridge "
            "C:\\Users\\u\\AppData\\Local\\omrel\\bin\\omrel-bridge.exe does not exist\n");
  // The fake's fileKind calls every stored file executable, so any content passes the executable
  // check.
  sys.dirs.insert("C:\\Users\\u\\AppData\\Local\\omrel\\bin");
  sys.files["C:\\Users\\u\\AppData\\Local\\omrel\\bin\\omrel-bridge.exe"] = "MZ";
  checks = doctor(sys, {}, healthyBridge());
  EXPECT_EQ(failures(checks.value), "");

  // A bare file name in the registry is refused before any file lookup.
  sys.values[key] = "com.omrel.bridge.json";
  checks = doctor(sys, {}, healthyBridge());
  EXPECT_EQ(failures(checks.value),
            "FAIL Google Chrome: HKEY_CURRENT_USER\\" + key +
                " holds \"com.omrel.bridge.json\", not the absolute path of a manifest\n");
}

// The probe records each start as the program followed by its arguments, and answers with a status
// that is not connected.
TEST(DoctorOnWindows, StartsTheBridgeAsChromeDoesAndChecksTheIdsGiven) {
  FakeWindows sys;
  InstallOptions o;
  o.chromiumIds = {chromeId};
  o.browsers = {"chrome"};
  ASSERT_FALSE(install(sys, o, [](std::string_view) {}));
  std::vector<std::vector<std::string>> starts;
  BridgeProbe probe = healthyBridge();
  probe.startHost = [&](const std::string& program, const std::vector<std::string>& args) {
    starts.push_back(args);
    starts.back().insert(starts.back().begin(), program);
    BridgeProbe::HostRun r;
    r.status = true;
    r.reason = "connect to the daemon at 127.0.0.1:9700: connection refused";
    r.exit = "exited with status 0";
    r.seconds = 0.5;
    return r;
  };
  // An id the installed manifest does not allow fails the manifest check. A failed manifest is
  // never started.
  DoctorOptions d;
  d.chromiumIds = {"abcdefghijklmnopabcdefghijklmnop"};
  auto checks = doctor(sys, d, probe);
  ASSERT_FALSE(checks.err);
  const std::string origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
  EXPECT_EQ(failures(checks.value),
            "FAIL Google Chrome: \"" + origin +
                "\" is not allowed by this manifest; install --chrome-extension-id "
                "abcdefghijklmnopabcdefghijklmnop adds it to the ids allowed already\n");
  EXPECT_TRUE(starts.empty());  // a manifest that fails is not started

  // With default options the manifest passes and is started once. The program is the bridge that
  // install registered, and the arguments are the origin and --parent-window=0.
  checks = doctor(sys, {}, probe);
  ASSERT_EQ(starts.size(), 1u);
  const std::vector<std::string> want = {
      "C:\\omrel\\omrel-bridge.exe", "chrome-extension://" + chromeId + "/", "--parent-window=0"};
  EXPECT_EQ(starts[0], want);
  // A status without a connection is a failure. The 0.5 seconds show as "0.50 s", followed by the
  // reason and how the program exited once its input closed.
  EXPECT_EQ(
      failures(checks.value),
      "FAIL Google Chrome: started C:\\omrel\\omrel-bridge.exe chrome-extension://" + chromeId +
          "/ --parent-window=0: first status after 0.50 s: not connected: connect to the daemon at "
          "127.0.0.1:9700: connection refused; exited with status 0 when its input closed\n");
}

// Edge is installed for the user only. A machine policy setting NativeMessagingUserLevelHosts to 0
// must fail Edge.
TEST(DoctorOnWindows, ReportsAPolicyThatTurnsUserLevelHostsOff) {
  FakeWindows sys;
  InstallOptions o;
  o.chromiumIds = {chromeId};
  o.browsers = {"edge"};
  ASSERT_FALSE(install(sys, o, [](std::string_view) {}));
  // Only the Edge line is expected to fail. The value 1 under Chrome's policy key produces no
  // failure.
  sys.dwords
      ["HKEY_LOCAL_MACHINE\\Software\\Policies\\Microsoft\\Edge\\NativeMessagingUserLevelHosts"] =
      0;
  sys.dwords
      ["HKEY_CURRENT_USER\\Software\\Policies\\Google\\Chrome\\NativeMessagingUserLevelHosts"] = 1;
  auto checks = doctor(sys, {}, healthyBridge());
  ASSERT_FALSE(checks.err);
  EXPECT_EQ(
      failures(checks.value),
      "FAIL Microsoft Edge policy: HKEY_LOCAL_MACHINE\\Software\\Policies\\Microsoft\\Edge sets "
      "NativeMessagingUserLevelHosts to false: this browser ignores every per-user manifest and "
      "starts only "
      "hosts installed for the whole machine (omrel-bridge-setup install --system, as an "
      "administrator)\n");

  // Installed for the machine as well: the doctor follows HKEY_LOCAL_MACHINE.
  sys.admin = true;
  // An admin system install writes the HKEY_LOCAL_MACHINE key and the manifest under ProgramData.
  o.system = true;
  ASSERT_FALSE(install(sys, o, [](std::string_view) {}));
  // The test looks the line up with find because its position in the report is not pinned. The
  // whole report is printed when it is missing.
  const std::string r = report(doctor(sys, {}, healthyBridge()).value);
  EXPECT_NE(r.find("ok   Microsoft Edge (system): "
                   "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Edge\\NativeMessagingHosts\\"
                   "com.omrel.bridge points at C:\\ProgramData\\omrel\\com.omrel.bridge.json"),
            std::string::npos)
      << r;
}

}  // namespace
}  // namespace omrel::setup
