#include "doctor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fakehome-posix_test.h"
#include "fakes_test.h"
#include "hostmanifest.h"
#include "install.h"

namespace omrel::setup {
namespace {

const std::string chromeManifest = ".config/google-chrome/NativeMessagingHosts/com.omrel.bridge.json";
const std::string firefoxManifest = ".mozilla/native-messaging-hosts/com.omrel.bridge.json";

class Doctor : public FakeHome {
 protected:
  void SetUp() override {
    FakeHome::SetUp();
    makeFolder(".config/google-chrome");
  }
  // A correct manifest for Chrome, as install writes it.
  void installChrome() {
    InstallOptions o;
    o.chromiumIds = {chromeId};
    o.bridge = bridge_;
    ASSERT_FALSE(install(hostSystem(), o, [](std::string_view) {}));
  }
  std::vector<Check> run(const BridgeProbe& probe = healthyBridge(), DoctorOptions opts = {}) {
    auto checks = doctor(hostSystem(), opts, probe);
    EXPECT_FALSE(checks.err) << checks.err.text();
    return checks.value;
  }
};

TEST_F(Doctor, AGoodInstallIsAllOk) {
  installChrome();
  const std::vector<Check> checks = run();
  EXPECT_EQ(failures(checks), "");
  const std::string r = report(checks);
  EXPECT_NE(r.find("ok   Google Chrome: manifest " + path(chromeManifest)), std::string::npos) << r;
  EXPECT_NE(r.find("ok   Google Chrome: \"allowed_origins\": chrome-extension://" + chromeId + "/"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("ok   daemon: 127.0.0.1:9700 answered the bridge's greeting with protocol 2"), std::string::npos)
      << r;
}

TEST_F(Doctor, FindsEachFaultOfAManifest) {
  struct Case {
    const char* what;
    std::string manifest;  // written over Chrome's manifest
    std::string failure;   // the one FAIL line expected
  };
  const std::string notExecutable = dir_.str() + "/bin/plain";
  dir_.write("bin/plain", "x");
  const std::string origin = "[\"chrome-extension://" + chromeId + "/\"]";
  auto manifest = [&](std::string name, std::string type, std::string path, std::string origins,
                      std::string description = "\"d\"") {
    return "{\"name\":" + name + ",\"description\":" + description + ",\"type\":" + type + ",\"path\":" + path +
           ",\"allowed_origins\":" + origins + "}";
  };
  const std::string good = "\"com.omrel.bridge\"", stdio = "\"stdio\"", bridge = "\"" + bridge_ + "\"";
  const Case cases[] = {
      {"not JSON", "{\"name\":", "FAIL Google Chrome: the manifest is not a valid JSON object: "},
      {"not an object", "[]", "FAIL Google Chrome: the manifest is not a valid JSON object: "},
      {"byte-order mark", "\xEF\xBB\xBF" + manifest(good, stdio, bridge, origin),
       "FAIL Google Chrome: the manifest is not a valid JSON object: "},
      {"wrong name", manifest("\"com.omrel.other\"", stdio, bridge, origin),
       "FAIL Google Chrome: \"name\" is \"com.omrel.other\", not \"com.omrel.bridge\""},
      {"name in capitals", "{\"NAME\":\"com.omrel.bridge\"" + manifest(good, stdio, bridge, origin).substr(26),
       "FAIL Google Chrome: the manifest has no \"name\""},
      {"name not a string", manifest("7", stdio, bridge, origin), "FAIL Google Chrome: \"name\" is not a string"},
      {"wrong type", manifest(good, "\"stdin\"", bridge, origin),
       "FAIL Google Chrome: \"type\" is \"stdin\", not \"stdio\""},
      {"no description", manifest(good, stdio, bridge, origin, "\"\""),
       "FAIL Google Chrome: \"description\" is empty (browsers require one)"},
      {"relative path", manifest(good, stdio, "\"bin/omrel-bridge\"", origin),
       "FAIL Google Chrome: the bridge path \"bin/omrel-bridge\" is not absolute"},
      {"missing bridge", manifest(good, stdio, "\"/nonexistent/omrel-bridge\"", origin),
       "FAIL Google Chrome: the bridge /nonexistent/omrel-bridge does not exist"},
      {"bridge not executable", manifest(good, stdio, "\"" + notExecutable + "\"", origin),
       "FAIL Google Chrome: the bridge " + notExecutable + " is not executable"},
      {"bridge is a folder", manifest(good, stdio, "\"" + dir_.str() + "\"", origin),
       "FAIL Google Chrome: the bridge " + dir_.str() + " is a folder"},
      {"origin without trailing slash", manifest(good, stdio, bridge, "[\"chrome-extension://" + chromeId + "\"]"),
       "FAIL Google Chrome: \"allowed_origins\": \"chrome-extension://" + chromeId +
           "\" lacks the trailing slash"},
      {"origin with a bad id", manifest(good, stdio, bridge, "[\"chrome-extension://abc/\"]"),
       "FAIL Google Chrome: \"allowed_origins\": \"chrome-extension://abc/\" does not name an extension id of 32 "
       "letters a to p followed by /"},
      {"wildcard origin", manifest(good, stdio, bridge, "[\"chrome-extension://*/\"]"),
       "FAIL Google Chrome: \"allowed_origins\": \"chrome-extension://*/\" holds a wildcard, which browsers refuse"},
      {"web origin", manifest(good, stdio, bridge, "[\"https://example.org/\"]"),
       "FAIL Google Chrome: \"allowed_origins\": \"https://example.org/\" does not start with chrome-extension://"},
      {"no origins", manifest(good, stdio, bridge, "[]"),
       "FAIL Google Chrome: \"allowed_origins\" is empty: no extension may connect"},
      {"origins not strings", manifest(good, stdio, bridge, "\"chrome-extension://" + chromeId + "/\""),
       "FAIL Google Chrome: \"allowed_origins\" is not a list of strings"},
  };
  for (const Case& c : cases) {
    writeFile(chromeManifest, c.manifest);
    const std::string got = failures(run());
    EXPECT_EQ(got.substr(0, c.failure.size()), c.failure) << c.what << "\n" << got;
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << c.what << "\n" << got;
  }
}

TEST_F(Doctor, FirefoxManifestsNeedValidExtensionIds) {
  makeFolder(".mozilla");
  installChrome();
  writeFile(firefoxManifest, "{\"name\":\"com.omrel.bridge\",\"description\":\"d\",\"type\":\"stdio\",\"path\":\"" +
                                 bridge_ + "\",\"allowed_extensions\":[\"sample@omrel.example\",\"no id\"]}");
  EXPECT_EQ(failures(run()),
            "FAIL Firefox: \"allowed_extensions\": \"no id\" is not an add-on id like name@example.org or {uuid}\n");
  writeFile(firefoxManifest, "{\"name\":\"com.omrel.bridge\",\"description\":\"d\",\"type\":\"stdio\",\"path\":\"" +
                                 bridge_ + "\",\"allowed_origins\":[\"chrome-extension://" + chromeId + "/\"]}");
  EXPECT_EQ(failures(run()), "FAIL Firefox: the manifest has no \"allowed_extensions\"\n");
}

TEST_F(Doctor, NothingInstalledNamesEveryMissingPiece) {
  ::rmdir(path(".config/google-chrome").c_str());
  BridgeProbe probe = healthyBridge();
  probe.greet = [](const std::string&) {
    return BridgeProbe::Greeting{0, Error::make("connect to the daemon at 127.0.0.1:9700: connection refused")};
  };
  probe.config = [] {
    BridgeProbe::Config c;
    c.path = "/home/u/.config/omrel/bridge.json";
    c.daemon = "127.0.0.1:9700";
    return c;
  };
  const std::vector<Check> checks = run(probe);
  EXPECT_EQ(report(checks),
            "FAIL browsers: found no supported browser for this user and no manifest of com.omrel.bridge; start the "
            "browser once, or name it with --browser (chrome, chromium, edge, brave, vivaldi, firefox)\n"
            "ok   configuration: no /home/u/.config/omrel/bridge.json, so the bridge uses the default daemon address "
            "127.0.0.1:9700\n"
            "FAIL daemon: connect to the daemon at 127.0.0.1:9700: connection refused\n");
}

TEST_F(Doctor, APresentBrowserWithoutAManifestIsAFailure) {
  EXPECT_EQ(failures(run()),
            "FAIL Google Chrome: no manifest at " + path(chromeManifest) + " (run omrel-bridge-setup install)\n");
}

TEST_F(Doctor, ABrowserOfADialectNobodyRegisteredIsNoFaultOnceTheOtherIsRegistered) {
  makeFolder(".mozilla");
  makeFolder(".config/chromium");
  // Only Chromium-family ids: install skips Firefox, and the doctor agrees.
  installChrome();
  std::vector<Check> checks = run();
  EXPECT_EQ(failures(checks), "");
  const std::string r = report(checks);
  EXPECT_NE(r.find("ok   Firefox: not registered (no manifest at " + path(firefoxManifest) +
                   "): only Chromium-family extensions are registered; install --firefox-extension-id ID adds it"),
            std::string::npos)
      << r;

  // A browser of the registered dialect without its manifest is still a fault.
  ASSERT_EQ(::unlink(path(".config/chromium/NativeMessagingHosts/com.omrel.bridge.json").c_str()), 0);
  EXPECT_EQ(failures(run()), "FAIL Chromium: no manifest at " +
                                 path(".config/chromium/NativeMessagingHosts/com.omrel.bridge.json") +
                                 " (run omrel-bridge-setup install)\n");

  // Named, Firefox must have its manifest.
  DoctorOptions o;
  o.browsers = {"firefox"};
  EXPECT_EQ(failures(run(healthyBridge(), o)),
            "FAIL Firefox: no manifest at " + path(firefoxManifest) + " (run omrel-bridge-setup install)\n");
}

TEST_F(Doctor, NamedBrowsersAreCheckedEvenWhenAbsent) {
  installChrome();
  DoctorOptions o;
  o.browsers = {"edge"};
  const std::string got = failures(run(healthyBridge(), o));
  EXPECT_EQ(got, "FAIL Microsoft Edge: no manifest at " +
                     path(".config/microsoft-edge/NativeMessagingHosts/com.omrel.bridge.json") +
                     " (run omrel-bridge-setup install)\n");
  o.browsers = {"netscape"};
  EXPECT_TRUE(doctor(hostSystem(), o, healthyBridge()).err);
}

TEST_F(Doctor, AConfigurationErrorIsReportedAsTheBridgeWouldAndTheDaemonIsNotTried) {
  installChrome();
  BridgeProbe probe = healthyBridge();
  probe.config = [] {
    BridgeProbe::Config c;
    c.err = Error::make("/home/u/.config/omrel/bridge.json: daemon address \"example.org:1\" is not a loopback host");
    return c;
  };
  bool dialled = false;
  probe.greet = [&](const std::string&) {
    dialled = true;
    return BridgeProbe::Greeting{2, {}};
  };
  EXPECT_EQ(failures(run(probe)),
            "FAIL configuration: /home/u/.config/omrel/bridge.json: daemon address \"example.org:1\" is not a "
            "loopback host\n");
  EXPECT_FALSE(dialled);
}

TEST_F(Doctor, ManifestDirChecksThatFolderAlone) {
  makeFolder("profile/NativeMessagingHosts");
  InstallOptions o;
  o.chromiumIds = {chromeId};
  o.bridge = bridge_;
  o.manifestDir = path("profile/NativeMessagingHosts");
  ASSERT_FALSE(install(hostSystem(), o, [](std::string_view) {}));
  DoctorOptions d;
  d.manifestDir = o.manifestDir;
  EXPECT_EQ(failures(run(healthyBridge(), d)), "");  // Chrome's missing manifest is not looked at
}

}  // namespace
}  // namespace omrel::setup
