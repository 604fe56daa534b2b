#include "install.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fakes_test.h"
#include "hostmanifest.h"

namespace omrel::setup {
namespace {

TEST(InstallOnWindows, RegistersEveryBrowserOfTheTableAndUninstallTakesItAllAway) {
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
  // Every browser of the table, whether or not it has run: Chrome's key
  // serves its channels, Brave, Vivaldi and Opera.
  const std::map<std::string, std::string> values = {
      {"Software\\Google\\Chrome\\NativeMessagingHosts\\com.omrel.bridge", chromium},
      {"Software\\Chromium\\NativeMessagingHosts\\com.omrel.bridge", chromium},
      {"Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.omrel.bridge", chromium},
      {"Software\\Opera Software\\NativeMessagingHosts\\com.omrel.bridge", chromium},
      {"Software\\Mozilla\\NativeMessagingHosts\\com.omrel.bridge", firefox},
  };
  EXPECT_EQ(sys.values, values);
  EXPECT_EQ(sys.files[chromium], manifestText(Family::chromium, "C:\\omrel\\omrel-bridge.exe",
                                              std::vector<std::string>{chromeId})
                                     .value);
  EXPECT_EQ(sys.files[firefox], manifestText(Family::firefox, "C:\\omrel\\omrel-bridge.exe",
                                             std::vector<std::string>{firefoxId})
                                    .value);

  // A key install had to create that has gained a value of someone else's
  // meanwhile is left.
  sys.values["Software\\Opera Software"] = "theirs";

  ASSERT_FALSE(uninstall(sys, {}, out.print())) << out.all();
  EXPECT_EQ(sys.values,
            (std::map<std::string, std::string>{{"Software\\Opera Software", "theirs"}}));
  EXPECT_FALSE(sys.registryKeyExists(
      Hive::currentUser, "Software\\Google\\Chrome\\NativeMessagingHosts\\com.omrel.bridge"));
  EXPECT_TRUE(sys.registryKeyExists(Hive::currentUser, "Software\\Google\\Chrome"));
  // The keys above the host's keys that install made are gone; those that
  // were there stay.
  for (const char* made : {"Software\\Google\\Chrome\\NativeMessagingHosts", "Software\\Chromium",
                           "Software\\Microsoft", "Software\\Mozilla\\NativeMessagingHosts"}) {
    EXPECT_FALSE(sys.registryKeyExists(Hive::currentUser, made)) << made << "\n" << out.all();
  }
  EXPECT_TRUE(sys.registryKeyExists(Hive::currentUser, "Software\\Mozilla\\Firefox"));
  EXPECT_TRUE(sys.registryKeyExists(Hive::currentUser, "Software\\Opera Software"));
  EXPECT_NE(out.all().find("left HKEY_CURRENT_USER\\Software\\Opera Software: it is not empty"),
            std::string::npos)
      << out.all();
  sys.values.clear();
  EXPECT_EQ(sys.fileKind("C:\\Users\\u\\AppData\\Local\\omrel"), FileKind::missing) << out.all();
  EXPECT_EQ(sys.files.size(), 1u);  // the bridge itself
  EXPECT_TRUE(sys.machineValues.empty());
}

TEST(InstallOnWindows, SystemInstallsNeedAnAdministratorAndWriteOnlyTheMachinesKeys) {
  FakeWindows sys;
  InstallOptions o;
  o.chromiumIds = {chromeId};
  o.system = true;
  Output out;
  Error err = install(sys, o, out.print());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "install --system writes for every user of this machine: run it as an administrator");
  EXPECT_TRUE(sys.machineValues.empty());

  sys.admin = true;
  ASSERT_FALSE(install(sys, o, out.print())) << out.all();
  const std::string manifest = "C:\\ProgramData\\omrel\\com.omrel.bridge.json";
  const std::map<std::string, std::string> values = {
      {"Software\\Google\\Chrome\\NativeMessagingHosts\\com.omrel.bridge", manifest},
      {"Software\\Chromium\\NativeMessagingHosts\\com.omrel.bridge", manifest},
      {"Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.omrel.bridge", manifest},
      {"Software\\Opera Software\\NativeMessagingHosts\\com.omrel.bridge", manifest},
  };
  EXPECT_EQ(sys.machineValues, values);
  EXPECT_TRUE(sys.values.empty());  // nothing for the current user
  EXPECT_TRUE(sys.files.count(manifest));
  EXPECT_NE(out.all().find(
                "registered HKEY_LOCAL_MACHINE\\Software\\Google\\Chrome\\NativeMessagingHosts\\"
                "com.omrel.bridge for Google Chrome Beta (system)"),
            std::string::npos)
      << out.all();

  // A per-user uninstall leaves the machine's registration alone.
  ASSERT_FALSE(uninstall(sys, {}, out.print()));
  EXPECT_EQ(sys.machineValues.size(), 4u);
  ASSERT_FALSE(uninstall(sys, {{}, true}, out.print())) << out.all();
  EXPECT_TRUE(sys.machineValues.empty());
  EXPECT_EQ(sys.fileKind("C:\\ProgramData\\omrel"), FileKind::missing) << out.all();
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
  EXPECT_TRUE(sys.registryKeyExists(Hive::currentUser, "Software\\Vendor\\Settings")) << out.all();
  EXPECT_FALSE(sys.registryKeyExists(
      Hive::currentUser, "Software\\Google\\Chrome\\NativeMessagingHosts\\com.omrel.bridge"));
  EXPECT_TRUE(sys.files.count(stray)) << out.all();
  EXPECT_EQ(sys.fileKind("C:\\Users\\u\\AppData\\Local\\omrel"), FileKind::missing) << out.all();
}

}  // namespace
}  // namespace omrel::setup
