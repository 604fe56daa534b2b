#include "install.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fakes_test.h"
#include "hostmanifest.h"

namespace omrel::setup {
namespace {

TEST(InstallOnWindows, RegistersEachPresentBrowserAndUninstallTakesItAllAway) {
  FakeWindows sys;
  sys.keys.insert("Software\\Google\\Chrome");
  sys.keys.insert("Software\\BraveSoftware\\Brave-Browser");
  sys.keys.insert("Software\\Mozilla\\Firefox");
  InstallOptions o;
  o.chromiumIds = {chromeId};
  o.firefoxIds = {firefoxId};
  Output out;
  ASSERT_FALSE(install(sys, o, out.print())) << out.all();

  const std::string chromium = "C:\\Users\\u\\AppData\\Local\\omrel\\com.omrel.bridge.json";
  const std::string firefox = "C:\\Users\\u\\AppData\\Local\\omrel\\com.omrel.bridge.firefox.json";
  const std::map<std::string, std::string> values = {
      {"Software\\Google\\Chrome\\NativeMessagingHosts\\com.omrel.bridge", chromium},
      {"Software\\Mozilla\\NativeMessagingHosts\\com.omrel.bridge", firefox},
  };
  EXPECT_EQ(sys.values, values);
  EXPECT_EQ(sys.files[chromium],
            manifestText(Family::chromium, "C:\\omrel\\omrel-bridge.exe", std::vector<std::string>{chromeId}).value);
  EXPECT_EQ(sys.files[firefox],
            manifestText(Family::firefox, "C:\\omrel\\omrel-bridge.exe", std::vector<std::string>{firefoxId}).value);

  ASSERT_FALSE(uninstall(sys, {}, out.print())) << out.all();
  EXPECT_TRUE(sys.values.empty());
  EXPECT_FALSE(sys.registryKeyExists("Software\\Google\\Chrome\\NativeMessagingHosts\\com.omrel.bridge"));
  EXPECT_TRUE(sys.registryKeyExists("Software\\Google\\Chrome"));
  EXPECT_EQ(sys.fileKind("C:\\Users\\u\\AppData\\Local\\omrel"), FileKind::missing) << out.all();
  EXPECT_EQ(sys.files.size(), 1u);  // the bridge itself
}

TEST(InstallOnWindows, UninstallDeletesOnlyTheKnownRegistryKeysWhateverTheRecordSays) {
  FakeWindows sys;
  sys.keys.insert("Software\\Google\\Chrome");
  sys.keys.insert("Software\\Vendor\\Settings");
  InstallOptions o;
  o.chromiumIds = {chromeId};
  Output out;
  ASSERT_FALSE(install(sys, o, out.print())) << out.all();
  const std::string record = "C:\\Users\\u\\AppData\\Local\\omrel\\bridge-setup.json";
  ASSERT_TRUE(sys.files.count(record));
  // A copy of the manifest outside the omrel folder, named in the record.
  const std::string stray = "C:\\Users\\u\\AppData\\Local\\com.omrel.bridge.json";
  sys.files[stray] = sys.files["C:\\Users\\u\\AppData\\Local\\omrel\\com.omrel.bridge.json"];
  sys.files[record] =
      "{\"folders\":[\"C:\\\\Users\\\\u\\\\AppData\\\\Local\\\\omrel\"],"
      "\"manifests\":[\"C:\\\\Users\\\\u\\\\AppData\\\\Local\\\\com.omrel.bridge.json\"],"
      "\"registry_keys\":[\"Software\\\\Vendor\\\\Settings\"]}";

  ASSERT_FALSE(uninstall(sys, {}, out.print())) << out.all();
  EXPECT_TRUE(sys.registryKeyExists("Software\\Vendor\\Settings")) << out.all();
  EXPECT_FALSE(sys.registryKeyExists("Software\\Google\\Chrome\\NativeMessagingHosts\\com.omrel.bridge"));
  EXPECT_TRUE(sys.files.count(stray)) << out.all();
  EXPECT_EQ(sys.fileKind("C:\\Users\\u\\AppData\\Local\\omrel"), FileKind::missing) << out.all();
}

}  // namespace
}  // namespace omrel::setup
