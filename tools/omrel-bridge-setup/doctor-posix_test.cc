#include "doctor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "bridgeprobe.h"
#include "fakehome-posix_test.h"
#include "fakes_test.h"
#include "hostmanifest.h"
#include "install.h"

namespace omrel::setup {
namespace {

const std::string chromeManifest =
    ".config/google-chrome/NativeMessagingHosts/com.omrel.bridge.json";
const std::string firefoxManifest = ".mozilla/native-messaging-hosts/com.omrel.bridge.json";

class Doctor : public FakeHome {
 protected:
  // Starts hosts for real, with the doctor's probe daemon.
  static auto realHosts() { return realBridgeProbe(hostSystem(), "").startHost; }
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
  // A program in the fake home: a shell script.
  std::string script(const std::string& name, const std::string& body) {
    const std::string rel = "bin/" + name;
    dir_.write(rel, "#!/bin/sh\n" + body);
    const std::string p = dir_.str() + "/" + rel;
    ::chmod(p.c_str(), 0755);
    return p;
  }

  void writeChromeManifest(const std::string& program) {
    dir_.write("home/" + chromeManifest,
               manifestText(Family::chromium, program, std::vector<std::string>{chromeId}).value);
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
  EXPECT_NE(r.find("ok   daemon: 127.0.0.1:9700 answered the bridge's greeting with protocol 2"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("ok   Google Chrome: started " + bridge_ + " chrome-extension://" + chromeId +
                   "/: first status after 0.00 s: connected"),
            std::string::npos)
      << r;
  // Browsers that share the program and its arguments: started once.
  EXPECT_NE(r.find("ok   Chromium: as for Google Chrome: started "), std::string::npos) << r;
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
    return "{\"name\":" + name + ",\"description\":" + description + ",\"type\":" + type +
           ",\"path\":" + path + ",\"allowed_origins\":" + origins + "}";
  };
  const std::string good = "\"com.omrel.bridge\"", stdio = "\"stdio\"",
                    bridge = "\"" + bridge_ + "\"";
  const Case cases[] = {
      {"not JSON", "{\"name\":", "FAIL Google Chrome: the manifest is not a valid JSON object: "},
      {"not an object", "[]", "FAIL Google Chrome: the manifest is not a valid JSON object: "},
      {"byte-order mark", "\xEF\xBB\xBF" + manifest(good, stdio, bridge, origin),
       "FAIL Google Chrome: the manifest is not a valid JSON object: "},
      {"wrong name", manifest("\"com.omrel.other\"", stdio, bridge, origin),
       "FAIL Google Chrome: \"name\" is \"com.omrel.other\", not \"com.omrel.bridge\""},
      {"name in capitals",
       "{\"NAME\":\"com.omrel.bridge\"" + manifest(good, stdio, bridge, origin).substr(26),
       "FAIL Google Chrome: the manifest has no \"name\""},
      {"name not a string", manifest("7", stdio, bridge, origin),
       "FAIL Google Chrome: \"name\" is not a string"},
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
      {"origin without trailing slash",
       manifest(good, stdio, bridge, "[\"chrome-extension://" + chromeId + "\"]"),
       "FAIL Google Chrome: \"allowed_origins\": \"chrome-extension://" + chromeId +
           "\" lacks the trailing slash"},
      {"origin with a bad id", manifest(good, stdio, bridge, "[\"chrome-extension://abc/\"]"),
       "FAIL Google Chrome: \"allowed_origins\": \"chrome-extension://abc/\" does not name an "
       "extension id of 32 "
       "letters a to p followed by /"},
      {"wildcard origin", manifest(good, stdio, bridge, "[\"chrome-extension://*/\"]"),
       "FAIL Google Chrome: \"allowed_origins\": \"chrome-extension://*/\" holds a wildcard, which "
       "browsers refuse"},
      {"web origin", manifest(good, stdio, bridge, "[\"https://example.org/\"]"),
       "FAIL Google Chrome: \"allowed_origins\": \"https://example.org/\" does not start with "
       "chrome-extension://"},
      {"no origins", manifest(good, stdio, bridge, "[]"),
       "FAIL Google Chrome: \"allowed_origins\" is empty: no extension may connect"},
      {"origins not strings",
       manifest(good, stdio, bridge, "\"chrome-extension://" + chromeId + "/\""),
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
  writeFile(firefoxManifest,
            "{\"name\":\"com.omrel.bridge\",\"description\":\"d\",\"type\":\"stdio\",\"path\":\"" +
                bridge_ + "\",\"allowed_extensions\":[\"sample@omrel.example\",\"no id\"]}");
  EXPECT_EQ(failures(run()),
            "FAIL Firefox: \"allowed_extensions\": \"no id\" is not an add-on id like "
            "name@example.org or {uuid}\n");
  writeFile(firefoxManifest,
            "{\"name\":\"com.omrel.bridge\",\"description\":\"d\",\"type\":\"stdio\",\"path\":\"" +
                bridge_ + "\",\"allowed_origins\":[\"chrome-extension://" + chromeId + "/\"]}");
  EXPECT_EQ(failures(run()), "FAIL Firefox: the manifest has no \"allowed_extensions\"\n");
}

TEST_F(Doctor, NothingInstalledNamesEveryMissingPiece) {
  ::rmdir(path(".config/google-chrome").c_str());
  BridgeProbe probe = healthyBridge();
  probe.greet = [](const std::string&) {
    return BridgeProbe::Greeting{
        0, Error::make("connect to the daemon at 127.0.0.1:9700: connection refused")};
  };
  probe.config = [] {
    BridgeProbe::Config c;
    c.path = "/home/u/.config/omrel/bridge.json";
    c.daemon = "127.0.0.1:9700";
    return c;
  };
  const std::vector<Check> checks = afterFirst(run(probe));
  EXPECT_EQ(report(checks),
            "FAIL browsers: found no supported browser for this user and no manifest of "
            "com.omrel.bridge; run "
            "omrel-bridge-setup install, or name a browser with --browser (chrome, chrome-beta, "
            "chrome-dev, "
            "chrome-canary, chromium, edge, edge-beta, edge-dev, edge-canary, brave, vivaldi, "
            "opera, firefox)\n"
            "ok   configuration: no /home/u/.config/omrel/bridge.json, so the bridge uses the "
            "default daemon address "
            "127.0.0.1:9700\n"
            "FAIL daemon: connect to the daemon at 127.0.0.1:9700: connection refused\n");
}

TEST_F(Doctor, ShowsTheLastLinesOfTheLogFileTheConfigurationNames) {
  installChrome();
  const std::string log = path(".config/omrel/bridge.log");
  BridgeProbe probe = healthyBridge();
  probe.config = [&] {
    BridgeProbe::Config c;
    c.path = path(".config/omrel/bridge.json");
    c.fileExists = true;
    c.daemon = "127.0.0.1:9700";
    c.log = log;
    return c;
  };
  auto logCheck = [&] {
    for (const Check& c : run(probe)) {
      if (c.subject == "log file") return formatCheck(c);
    }
    return std::string("no log file check");
  };
  EXPECT_EQ(logCheck(),
            "ok   log file: " + log + ": not written yet (the bridge creates it when it starts)");
  std::string text;
  for (int i = 1; i <= 12; ++i) {
    text += "2026-12-17T19:14:11.123Z [42] omrel-bridge: line " + std::to_string(i) + "\n";
  }
  text += "2026-12-17T19:14:12.000Z [42] omrel-bridge: a \x1b[31mcolour\n";
  writeFile(".config/omrel/bridge.log", text);
  std::string want = "ok   log file: " + log + ": its last 10 lines:";
  for (int i = 4; i <= 12; ++i) {
    want += "\n       2026-12-17T19:14:11.123Z [42] omrel-bridge: line " + std::to_string(i);
  }
  // Escaped as every text of the report: no control sequence reaches the terminal.
  want += "\n       2026-12-17T19:14:12.000Z [42] omrel-bridge: a \\x1b[31mcolour";
  EXPECT_EQ(logCheck(), want);
  writeFile(".config/omrel/bridge.log", "");
  EXPECT_EQ(logCheck(), "ok   log file: " + log + ": empty");
}

TEST_F(Doctor, APresentBrowserWithoutAManifestIsAFailure) {
  EXPECT_EQ(failures(run()), "FAIL Google Chrome: no manifest at " + path(chromeManifest) +
                                 " (run omrel-bridge-setup install)\n");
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
                   "): only Chromium-family extensions are registered; install "
                   "--firefox-extension-id ID adds it"),
            std::string::npos)
      << r;

  // A browser of the registered dialect without its manifest is still a fault.
  ASSERT_EQ(::unlink(path(".config/chromium/NativeMessagingHosts/com.omrel.bridge.json").c_str()),
            0);
  EXPECT_EQ(failures(run()),
            "FAIL Chromium: no manifest at " +
                path(".config/chromium/NativeMessagingHosts/com.omrel.bridge.json") +
                " (run omrel-bridge-setup install)\n");

  // Named, Firefox must have its manifest.
  DoctorOptions o;
  o.browsers = {"firefox"};
  EXPECT_EQ(failures(run(healthyBridge(), o)), "FAIL Firefox: no manifest at " +
                                                   path(firefoxManifest) +
                                                   " (run omrel-bridge-setup install)\n");
}

TEST_F(Doctor, NamedBrowsersAreCheckedEvenWhenAbsent) {
  DoctorOptions o;
  o.browsers = {"edge"};
  ::rmdir(path(".config/google-chrome").c_str());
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
    c.err = Error::make(
        "/home/u/.config/omrel/bridge.json: daemon address \"example.org:1\" is not a loopback "
        "host");
    return c;
  };
  bool dialled = false;
  probe.greet = [&](const std::string&) {
    dialled = true;
    return BridgeProbe::Greeting{2, {}};
  };
  EXPECT_EQ(failures(run(probe)),
            "FAIL configuration: /home/u/.config/omrel/bridge.json: daemon address "
            "\"example.org:1\" is not a "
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

TEST_F(Doctor, ABridgeThatExitsAtOnceFailsWithItsStatusAndStandardError) {
  writeChromeManifest(
      script("broken", "echo 'error while loading shared libraries: libx.so' >&2\nexit 1\n"));
  BridgeProbe probe = healthyBridge();
  probe.startHost = realHosts();
  const std::string got = failures(run(probe));
  const std::string prefix = "FAIL Google Chrome: started " + dir_.str() +
                             "/bin/broken chrome-extension://" + chromeId +
                             "/: exited with status 1 after ";
  EXPECT_EQ(got.substr(0, prefix.size()), prefix) << got;
  EXPECT_NE(got.find(" s without a status; its standard error: error while loading shared "
                     "libraries: libx.so\n"),
            std::string::npos)
      << got;
}

TEST_F(Doctor, StartsTheProgramWithTheBrowsersArgumentsAndReportsItsFirstStatus) {
  // Records its arguments, answers the hello with a status and waits for
  // the end of its input, as the bridge does.
  const std::string args = dir_.str() + "/args";
  const std::string body =
      "printf '%s\\n' \"$@\" > " + args +
      "\nprintf '\\042\\000\\000\\000%s' '{\"connected\":true,\"type\":\"status\"}'\n"
      "cat >/dev/null\nexit 0\n";
  const std::string program = script("fake-bridge", body);
  writeChromeManifest(program);
  makeFolder(".mozilla");
  writeFile(firefoxManifest,
            manifestText(Family::firefox, program, std::vector<std::string>{firefoxId}).value);
  BridgeProbe probe = healthyBridge();
  probe.startHost = realHosts();
  DoctorOptions o;
  o.browsers = {"chrome"};
  std::vector<Check> checks = run(probe, o);
  EXPECT_EQ(failures(checks), "");
  std::string r = report(checks);
  EXPECT_NE(r.find("connected (to the doctor's probe daemon, which sends nothing; the daemon is "
                   "checked below); exited with status 0 when its input closed"),
            std::string::npos)
      << r;
  EXPECT_EQ(hostSystem().readFile(args).value, "chrome-extension://" + chromeId + "/\n");

  o.browsers = {"firefox"};
  checks = run(probe, o);
  EXPECT_EQ(failures(checks), "");
  EXPECT_EQ(hostSystem().readFile(args).value, path(firefoxManifest) + "\n" + firefoxId + "\n");
}

TEST_F(Doctor, ABridgeThatSaysNothingIsKilledAndReported) {
  // Reads its input to the end but never answers; the doctor's closing of
  // its input ends it.
  writeChromeManifest(script("silent", "cat >/dev/null\nexit 3\n"));
  BridgeProbe probe = healthyBridge();
  probe.startHost = realHosts();
  const std::string got = failures(run(probe));
  EXPECT_NE(got.find("FAIL Google Chrome: started "), std::string::npos) << got;
  EXPECT_NE(got.find("no answer within 30 s; exited with status 3"), std::string::npos) << got;
}

// A fake bridge that answers the hello with a connected status.
const std::string connectedStatus =
    "printf '\\042\\000\\000\\000%s' '{\"connected\":true,\"type\":\"status\"}'\n";

TEST_F(Doctor, AHostThatDoesNotEndByItselfIsKilledAndFailsWithinTheLimit) {
  struct Case {
    const char* what;
    std::string body;
    std::string failure;  // in the FAIL line
  };
  const std::string pidFile = dir_.str() + "/left.pid";
  const Case cases[] = {
      {"closes its streams and stays", connectedStatus + "exec 0<&- 1>&- 2>&-\nexec sleep 600\n",
       "connected (to the doctor's probe daemon, which sends nothing; the daemon is checked "
       "below); "
       "it did not end within 10 s of its input closing and was killed (was ended by signal 9)"},
      {"leaves a child in another session holding its output",
       connectedStatus + "setsid sleep 600 &\necho $! >" + pidFile + "\ncat >/dev/null\nexit 0\n",
       "exited with status 0 when its input closed; its output stayed open after it ended (a "
       "program it started holds it)"},
  };
  for (const Case& c : cases) {
    writeChromeManifest(script("stays", c.body));
    BridgeProbe probe = healthyBridge();
    probe.startHost = realHosts();
    DoctorOptions o;
    o.browsers = {"chrome"};
    const auto started = std::chrono::steady_clock::now();
    const std::string got = failures(run(probe, o));
    const auto took = std::chrono::steady_clock::now() - started;
    if (auto pid = hostSystem().readFile(pidFile); !pid.err) {
      ::kill(std::stoi(pid.value), SIGKILL);
      ::unlink(pidFile.c_str());
    }
    EXPECT_NE(got.find(c.failure), std::string::npos) << c.what << ": " << got;
    EXPECT_LT(took, hostExitTimeout + std::chrono::seconds(5)) << c.what;
  }
}

TEST_F(Doctor, TheHostReadsAConfigurationNamingTheProbeDaemonAndNeverTheUsers) {
  writeFile(".config/omrel/bridge.json", "{\"daemon\":\"127.0.0.1:9700\"}\n");
  const std::string seen = dir_.str() + "/seen";
  writeChromeManifest(script("records", "cat \"$XDG_CONFIG_HOME/omrel/bridge.json\" >" + seen +
                                            "\necho \"$XDG_CONFIG_HOME\" >>" + seen + "\n" +
                                            connectedStatus + "cat >/dev/null\n"));
  BridgeProbe probe = healthyBridge();
  probe.startHost = realHosts();
  DoctorOptions o;
  o.browsers = {"chrome"};
  EXPECT_EQ(failures(run(probe, o)), "");
  const std::string got = hostSystem().readFile(seen).value;
  EXPECT_TRUE(got.starts_with("{\"daemon\":\"127.0.0.1:")) << got;
  EXPECT_EQ(got.find(":9700\""), std::string::npos) << got;
  // The probe's configuration is gone afterwards.
  const std::string folder = got.substr(got.find('\n') + 1, got.size() - got.find('\n') - 2);
  EXPECT_EQ(hostSystem().fileKind(folder), FileKind::missing) << folder;
}

TEST_F(Doctor, WhatAHostSaysIsShownEscaped) {
  writeChromeManifest(
      script("noisy", "printf '\\033]0;owned\\007\\033[2Jbad\\nline\\n' >&2\nexit 1\n"));
  BridgeProbe probe = healthyBridge();
  probe.startHost = realHosts();
  const std::string got = failures(run(probe));
  EXPECT_NE(got.find("its standard error: \\x1b]0;owned\\a\\x1b[2Jbad\\nline\n"), std::string::npos)
      << got;
  EXPECT_EQ(got.find('\x1b'), std::string::npos) << got;
}

TEST_F(Doctor, SandboxedBrowsersAreNeverOk) {
  makeFolder(".var/app/org.chromium.Chromium");
  installChrome();
  std::string r = report(run());
  EXPECT_NE(r.find("warn Chromium (Flatpak): cannot start the bridge: a Flatpak browser starts "
                   "native-messaging "
                   "hosts inside its sandbox"),
            std::string::npos)
      << r;
  EXPECT_EQ(failures(run()), "");  // a warning is no failure

  // A manifest where the sandbox looks, written by hand or by an older
  // install: the bridge it names is invisible there.
  writeFile(
      ".var/app/org.chromium.Chromium/config/chromium/NativeMessagingHosts/com.omrel.bridge.json",
      manifestText(Family::chromium, bridge_, std::vector<std::string>{chromeId}).value);
  const std::string got = failures(run());
  EXPECT_EQ(got.substr(0, 60),
            std::string("FAIL Chromium (Flatpak): a manifest at ") + path(".var").substr(0, 21))
      << got;
  EXPECT_NE(
      got.find("does not work: a Flatpak browser starts native-messaging hosts inside its sandbox"),
      std::string::npos)
      << got;
  EXPECT_EQ(r.find("ok   Chromium (Flatpak)"), std::string::npos) << r;
}

TEST_F(Doctor, KeysTheBridgeIgnoresAreAWarningWithTheNearestKnownKey) {
  installChrome();
  BridgeProbe probe = healthyBridge();
  probe.config = [] {
    BridgeProbe::Config c;
    c.path = "/home/u/.config/omrel/bridge.json";
    c.fileExists = true;
    c.daemon = "127.0.0.1:9700";
    c.ignoredKeys = {"deamon", "colour"};
    return c;
  };
  const std::vector<Check> checks = run(probe);
  EXPECT_EQ(failures(checks), "");
  const std::string r = report(checks);
  EXPECT_NE(r.find("warn configuration: /home/u/.config/omrel/bridge.json: the bridge ignores the "
                   "key \"deamon\": did "
                   "you mean \"daemon\"?\n"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("warn configuration: /home/u/.config/omrel/bridge.json: the bridge ignores the "
                   "key \"colour\"\n"),
            std::string::npos)
      << r;
}

}  // namespace
}  // namespace omrel::setup
