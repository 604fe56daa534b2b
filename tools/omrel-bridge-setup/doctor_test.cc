#include "doctor.h"

#include <gtest/gtest.h>

#include <string>

#include "fakes_test.h"

namespace omrel::setup {
namespace {

TEST(DoctorOnWindows, FollowsTheRegistryToTheManifest) {
  FakeWindows sys;
  sys.keys.insert("Software\\Google\\Chrome");
  const std::string key = "Software\\Google\\Chrome\\NativeMessagingHosts\\com.omrel.bridge";

  auto checks = doctor(sys, {}, healthyBridge());
  ASSERT_FALSE(checks.err);
  EXPECT_EQ(failures(checks.value), "FAIL Google Chrome: no registry key HKEY_CURRENT_USER\\" + key +
                                        " (run omrel-bridge-setup install)\n");

  InstallOptions o;
  o.chromiumIds = {chromeId};
  ASSERT_FALSE(install(sys, o, [](std::string_view) {}));
  checks = doctor(sys, {}, healthyBridge());
  EXPECT_EQ(failures(checks.value), "");
  EXPECT_EQ(formatCheck(checks.value.front()),
            "ok   Google Chrome: HKEY_CURRENT_USER\\" + key +
                " points at C:\\Users\\u\\AppData\\Local\\omrel\\com.omrel.bridge.json");

  sys.values[key] = "C:\\elsewhere\\com.omrel.bridge.json";
  checks = doctor(sys, {}, healthyBridge());
  EXPECT_EQ(failures(checks.value),
            "FAIL Google Chrome: no manifest at C:\\elsewhere\\com.omrel.bridge.json (run omrel-bridge-setup install)\n");

  sys.values[key] = "com.omrel.bridge.json";
  checks = doctor(sys, {}, healthyBridge());
  EXPECT_EQ(failures(checks.value), "FAIL Google Chrome: HKEY_CURRENT_USER\\" + key +
                                        " holds \"com.omrel.bridge.json\", not the absolute path of a manifest\n");
}

}  // namespace
}  // namespace omrel::setup
