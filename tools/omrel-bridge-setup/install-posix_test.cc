/*
 * Runs install and uninstall end to end on POSIX against the real host system, inside the home
 * prepared by the FakeHome fixture, and checks what is left in that home. The Install fixture
 * builds InstallOptions with one id in each family's list and the fixture's bridge. run and remove
 * call install and uninstall with their output captured in out, so a test can check both the tree
 * and the messages. tree takes a snapshot of a folder, which lets a test compare the home before
 * install with the home after uninstall. The tests cover where manifests go, refused input, the
 * install record, other hosts' files, id merging and the modes of what is created.
 */
#include "install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fakehome-posix_test.h"
#include "fakes_test.h"
#include "hostmanifest.h"

namespace omrel::setup {
namespace {

const std::string manifestName = "com.omrel.bridge.json";

class Install : public FakeHome {
 protected:
  // One id in chromiumIds, one in firefoxIds and no browsers named. Each test copies these options
  // and changes what it exercises.
  InstallOptions opts() const {
    InstallOptions o;
    o.chromiumIds = {chromeId};
    o.firefoxIds = {firefoxId};
    o.bridge = bridge_;
    return o;
  }
  // run returns only the error; the messages land in out through its print sink.
  Error run(const InstallOptions& o) { return install(hostSystem(), o, out.print()); }
  // Default uninstall options, for a per-user uninstall.
  Error remove() { return uninstall(hostSystem(), {}, out.print()); }

  Output out;
};

// Every folder and file under root, with the files' contents.
std::map<std::string, std::string> tree(const std::string& root) {
  // Keys are paths relative to root with the leading separator kept, and folders map to "/".
  // Example: under root /h, a file /h/a/b is keyed "/a/b" and the folder /h/a is keyed "/a", so an
  // empty folder left behind still shows.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = e.path().string().substr(root.size());
    out[rel] = e.is_directory() ? std::string("/") : hostSystem().readFile(e.path().string()).value;
  }
  return out;
}

// Comparing the whole home before install with the home after uninstall makes any leftover file or
// folder fail the test.
TEST_F(Install, WithAnEmptyHomeWritesEveryPerUserPlaceOfTheTableAndUninstallLeavesTheHomeAsItWas) {
  const auto before = tree(home_);
  ASSERT_FALSE(run(opts())) << out.all();

  // The expected places come from hostLocations with the real environment. Sandboxed entries carry
  // an unsupported reason and are expected to stay empty.
  auto locations =
      hostLocations(OsKind::unixLike, [](std::string_view n) { return hostSystem().env(n); });
  ASSERT_FALSE(locations.err);
  auto chromium = manifestText(Family::chromium, bridge_, std::vector<std::string>{chromeId});
  auto firefox = manifestText(Family::firefox, bridge_, std::vector<std::string>{firefoxId});
  size_t written = 0;
  for (const HostLocation& loc : locations.value) {
    if (!loc.unsupported.empty()) {
      // The sandbox could not start the bridge: nothing there, and no word
      // about a copy of the browser that is not installed.
      EXPECT_EQ(hostSystem().fileKind(loc.manifestPath), FileKind::missing) << loc.manifestPath;
      EXPECT_EQ(out.all().find("not registered for " + titleOf(loc)), std::string::npos)
          << out.all();
      continue;
    }
    ++written;
    EXPECT_EQ(hostSystem().readFile(loc.manifestPath).value,
              loc.browser->family == Family::chromium ? chromium.value : firefox.value)
        << loc.manifestPath;
    EXPECT_NE(out.all().find("wrote " + loc.manifestPath), std::string::npos) << loc.manifestPath;
  }
  EXPECT_GE(written, 12u);  // every channel of every browser, snap Firefox sharing Firefox's file

  ASSERT_FALSE(remove()) << out.all();
  EXPECT_EQ(tree(home_), before) << out.all();
}

// Names resolve only through the browser table. Each named channel gets its manifest, and unnamed
// browsers get nothing, not even a config folder.
TEST_F(Install, BrowserNamesAreTheTablesAndOperaIsOne) {
  InstallOptions o = opts();
  o.browsers = {"opera", "chrome-canary", "edge-dev"};
  ASSERT_FALSE(run(o)) << out.all();
  for (const char* m : {".config/opera/NativeMessagingHosts/com.omrel.bridge.json",
                        ".config/google-chrome-canary/NativeMessagingHosts/com.omrel.bridge.json",
                        ".config/microsoft-edge-dev/NativeMessagingHosts/com.omrel.bridge.json"}) {
    EXPECT_TRUE(exists(m)) << m;
  }
  EXPECT_FALSE(exists(".config/google-chrome"));
  EXPECT_FALSE(exists(".mozilla"));
}

// Skipped when running as root, where --system would really write machine-wide. Otherwise install
// and uninstall must both refuse with these exact messages.
TEST_F(Install, SystemInstallsNeedRoot) {
  if (hostSystem().privileged()) GTEST_SKIP() << "runs as root";
  InstallOptions o = opts();
  o.system = true;
  Error err = run(o);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "install --system writes for every user of this machine: run it as root");
  EXPECT_EQ(uninstall(hostSystem(), {{}, true}, out.print()).text(),
            "uninstall --system writes for every user of this machine: run it as root");
}

// Only the folder under XDG_CONFIG_HOME gets the manifest. The .config one stays untouched even
// though it exists.
TEST_F(Install, FollowsXdgConfigHomeForChromiumBrowsers) {
  const std::string xdg = path("xdg");
  ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  makeFolder("xdg/chromium");
  makeFolder(".config/chromium");  // not where this user's Chromium looks
  ASSERT_FALSE(run(opts())) << out.all();
  EXPECT_TRUE(exists("xdg/chromium/NativeMessagingHosts/" + manifestName));
  EXPECT_FALSE(exists(".config/chromium/NativeMessagingHosts"));
}

// The .var/app and snap folders make the sandboxed copies look installed. Only the plain chromium
// folder and .mozilla get manifests, and the output explains each sandboxed copy.
TEST_F(Install, SandboxedBrowsersGetNoManifestAndInstallSaysWhy) {
  makeFolder(".var/app/org.chromium.Chromium");
  makeFolder("snap/chromium");
  makeFolder("snap/firefox");
  InstallOptions o = opts();
  o.browsers = {"chromium", "firefox"};
  ASSERT_FALSE(run(o)) << out.all();
  EXPECT_TRUE(exists(".config/chromium/NativeMessagingHosts/" + manifestName));
  EXPECT_FALSE(exists(".var/app/org.chromium.Chromium/config"));
  EXPECT_FALSE(exists("snap/chromium/common"));
  // Snap Firefox reads Firefox's own manifest through the portal.
  EXPECT_TRUE(exists(".mozilla/native-messaging-hosts/" + manifestName));
  const std::string all = out.all();
  EXPECT_NE(all.find("not registered for Chromium (Flatpak): a Flatpak browser starts "
                     "native-messaging hosts inside "
                     "its sandbox"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("not registered for Chromium (snap): the snap's confinement"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("registered for Firefox (snap) through the desktop's WebExtensions portal"),
            std::string::npos)
      << all;
}

// Naming edge writes its manifest though its folder is absent, while the existing
// .config/google-chrome is left alone.
TEST_F(Install, NamedBrowsersAreWrittenEvenWhenAbsentAndOnlyThey) {
  makeFolder(".config/google-chrome");
  InstallOptions o = opts();
  o.browsers = {"edge"};
  ASSERT_FALSE(run(o)) << out.all();
  EXPECT_TRUE(exists(".config/microsoft-edge/NativeMessagingHosts/" + manifestName));
  EXPECT_FALSE(exists(".config/google-chrome/NativeMessagingHosts"));
}

// Local State marks .config/google-chrome as the user's own, and another host's manifest is added
// after install. Uninstall must take only this host's manifest and the folders install created.
TEST_F(Install, UninstallRemovesTheManifestsAndOnlyTheFoldersInstallCreated) {
  makeFolder(".config/google-chrome");
  writeFile(".config/google-chrome/Local State", "{}");
  InstallOptions o = opts();
  o.browsers = {"chrome", "vivaldi", "firefox"};
  ASSERT_FALSE(run(o)) << out.all();
  ASSERT_TRUE(exists(".config/vivaldi/NativeMessagingHosts/" + manifestName));
  ASSERT_TRUE(exists(".config/omrel/bridge-setup.json"));
  writeFile(".config/google-chrome/NativeMessagingHosts/other.host.json",
            "{\"name\":\"other.host\"}");

  // Clearing the lines keeps only uninstall's messages for the checks below.
  out.lines.clear();
  ASSERT_FALSE(remove()) << out.all();
  // Folders install created are gone; the ones that were there stay.
  for (const char* gone : {".config/vivaldi", ".mozilla", ".config/omrel",
                           ".config/google-chrome/NativeMessagingHosts/com.omrel.bridge.json"}) {
    EXPECT_FALSE(exists(gone)) << gone << "\n" << out.all();
  }
  for (const char* kept : {".config/google-chrome/Local State",
                           ".config/google-chrome/NativeMessagingHosts/other.host.json"}) {
    EXPECT_TRUE(exists(kept)) << kept;
  }

  // The second uninstall finds nothing, record included, and says so in exactly one line.
  out.lines.clear();
  ASSERT_FALSE(remove());
  EXPECT_EQ(out.lines, std::vector<std::string>{"nothing to remove"});
}

// A file of this host's manifest name that names another host makes install fail. Uninstall leaves
// that file as it is.
TEST_F(Install, AFileOfOurNameThatIsNotOursIsNeitherReplacedNorRemoved) {
  const std::string foreign = "{\"name\":\"someone.else\"}";
  writeFile(".config/chromium/NativeMessagingHosts/" + manifestName, foreign);
  Error err = run(opts());
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("is not a manifest of com.omrel.bridge"), std::string::npos)
      << err.text();
  ASSERT_FALSE(remove());
  EXPECT_EQ(read(".config/chromium/NativeMessagingHosts/" + manifestName), foreign);
}

// Without the record, uninstall still finds the manifest at a known place but cannot tell that it
// made the NativeMessagingHosts folder, so the folder stays.
TEST_F(Install, UninstallWithoutTheRecordStillRemovesManifestsAtKnownPlaces) {
  makeFolder(".config/chromium");
  ASSERT_FALSE(run(opts()));
  ASSERT_EQ(::unlink(path(".config/omrel/bridge-setup.json").c_str()), 0);
  ASSERT_FALSE(remove()) << out.all();
  EXPECT_FALSE(exists(".config/chromium/NativeMessagingHosts/" + manifestName));
  EXPECT_TRUE(
      exists(".config/chromium/NativeMessagingHosts"));  // there was no record of creating it
}

// The record is rewritten by hand. Uninstall must check each entry against where install could
// have written.
TEST_F(Install, UninstallTakesFromTheRecordOnlyWhatInstallCouldHaveWritten) {
  makeFolder(".config/chromium");
  ASSERT_FALSE(run(opts())) << out.all();
  // An edited record names files and folders install never writes: a file
  // that looks like this host's manifest elsewhere, an empty folder the
  // user keeps, and a manifest folder of a config home used earlier.
  const std::string ours =
      manifestText(Family::chromium, bridge_, std::vector<std::string>{chromeId}).value;
  writeFile("notes/com.omrel.bridge.json", ours);
  makeFolder("Documents/empty");
  writeFile("old-xdg/chromium/NativeMessagingHosts/com.omrel.bridge.json", ours);
  // The record holds folders, manifests and registry_keys arrays of absolute paths, and "/" is
  // listed as a folder too.
  const std::string record = "{\"folders\":[\"" + path("Documents/empty") + "\",\"" +
                             path("old-xdg/chromium/NativeMessagingHosts") +
                             "\",\"/\"],\"manifests\":[\"" + path("notes/com.omrel.bridge.json") +
                             "\",\"" +
                             path("old-xdg/chromium/NativeMessagingHosts/com.omrel.bridge.json") +
                             "\"],\"registry_keys\":[]}";
  writeFile(".config/omrel/bridge-setup.json", record);

  out.lines.clear();
  ASSERT_FALSE(remove()) << out.all();
  // The copy in notes and the empty Documents folder stay. The old-xdg manifest folder, shaped
  // like a place install writes, goes with its manifest.
  EXPECT_EQ(read("notes/com.omrel.bridge.json"), ours);
  EXPECT_TRUE(exists("Documents/empty"));
  EXPECT_FALSE(exists("old-xdg/chromium/NativeMessagingHosts")) << out.all();
  EXPECT_FALSE(exists(".config/chromium/NativeMessagingHosts/com.omrel.bridge.json"));
  const std::string all = out.all();
  EXPECT_NE(all.find("ignored \"" + path("notes/com.omrel.bridge.json") +
                     "\" in the install record: not a place install writes"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("ignored \"" + path("Documents/empty") +
                     "\" in the install record: not a folder install creates"),
            std::string::npos)
      << all;
}

// The second install adds to the first one's record, so one uninstall removes the folders of both
// browsers.
TEST_F(Install, ReinstallKeepsTheRecordOfEarlierInstalls) {
  InstallOptions o = opts();
  o.browsers = {"chrome"};
  ASSERT_FALSE(run(o));
  o.browsers = {"edge"};
  ASSERT_FALSE(run(o));
  ASSERT_FALSE(remove());
  EXPECT_FALSE(exists(".config/google-chrome"));
  EXPECT_FALSE(exists(".config/microsoft-edge"));
}

TEST_F(Install, RefusesBadInputAndWritesNothing) {
  struct Case {
    const char* what;
    InstallOptions opts;
    const char* error;
  };
  InstallOptions base = opts();
  base.browsers = {"chrome"};
  // with copies base before applying change, so the cases do not affect one another.
  auto with = [&](auto change) {
    InstallOptions o = base;
    change(o);
    return o;
  };
  const std::string notExecutable = dir_.str() + "/bin/plain";
  // Writing bin/plain also creates bin, which the bridge-folder case uses.
  dir_.write("bin/plain", "x");
  const Case cases[] = {
      {"no ids", with([](InstallOptions& o) { o.chromiumIds.clear(), o.firefoxIds.clear(); }),
       "give the extension's id"},
      {"bad chrome id", with([](InstallOptions& o) { o.chromiumIds = {"../../etc"}; }),
       "chrome extension id \"../../etc\" is not 32 letters from a to p"},
      {"bad firefox id", with([](InstallOptions& o) { o.firefoxIds = {"x/y@z"}; }),
       "firefox extension id"},
      {"unknown browser", with([](InstallOptions& o) { o.browsers = {"../chrome"}; }),
       "unknown browser \"../chrome\""},
      {"firefox without its id",
       with([](InstallOptions& o) { o.browsers = {"firefox"}, o.firefoxIds.clear(); }),
       "Firefox needs the extension's id: --firefox-extension-id"},
      {"relative bridge", with([](InstallOptions& o) { o.bridge = "bin/omrel-bridge"; }),
       "is not absolute"},
      {"missing bridge", with([&](InstallOptions& o) { o.bridge = dir_.str() + "/nope"; }),
       "does not exist"},
      {"bridge folder", with([&](InstallOptions& o) { o.bridge = dir_.str() + "/bin"; }),
       "is a folder"},
      {"bridge not executable", with([&](InstallOptions& o) { o.bridge = notExecutable; }),
       "is not executable"},
      {"bridge path not UTF-8",
       with([&](InstallOptions& o) { o.bridge = dir_.str() + "/bin/\xff"; }), "is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    Error err = run(c.opts);
    ASSERT_TRUE(err) << c.what;
    EXPECT_NE(err.text().find(c.error), std::string::npos) << c.what << ": " << err.text();
    EXPECT_FALSE(exists(".config")) << c.what;
  }
}

// With manifestDir set, only that one manifest is written; nothing goes to the table's places and
// no record is made.
TEST_F(Install, ManifestDirWritesOnlyThatManifest) {
  makeFolder("profile/NativeMessagingHosts");
  makeFolder(".config/google-chrome");
  InstallOptions o = opts();
  o.manifestDir = path("profile/NativeMessagingHosts");
  ASSERT_FALSE(run(o)) << out.all();
  EXPECT_TRUE(exists("profile/NativeMessagingHosts/" + manifestName));
  EXPECT_FALSE(exists(".config/google-chrome/NativeMessagingHosts"));
  EXPECT_FALSE(exists(".config/omrel"));

  // A missing folder is made, 0755 as every folder install makes.
  o.manifestDir = path("missing/NativeMessagingHosts");
  ASSERT_FALSE(run(o)) << out.all();
  EXPECT_TRUE(exists("missing/NativeMessagingHosts/" + manifestName));
  // 07777 keeps the permission, setuid, setgid and sticky bits, so the folder must be exactly
  // 0755.
  struct stat st {};
  ASSERT_EQ(::stat(path("missing").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // A relative manifestDir is refused.
  o.manifestDir = "profile";
  EXPECT_TRUE(run(o));

  // Another host's file, or a link to one, is not replaced, and the file
  // linked to keeps its contents.
  const std::string other = "{\"name\":\"org.example.other\"}\n";
  writeFile("other.json", other);
  makeFolder("linked");
  // linked holds a symbolic link of the manifest's name pointing at another host's file, and plain
  // holds a copy of it. Both must be refused, and the file linked to keeps its text.
  ASSERT_EQ(::symlink(path("other.json").c_str(), path("linked/" + manifestName).c_str()), 0);
  writeFile("plain/" + manifestName, other);
  for (const char* dir : {"linked", "plain"}) {
    o.manifestDir = path(dir);
    const Error err = run(o);
    EXPECT_NE(err.text().find("is not a manifest of com.omrel.bridge; not replaced"),
              std::string::npos)
        << dir << ": " << err.text();
  }
  EXPECT_EQ(read("other.json"), other);
  EXPECT_EQ(read("plain/" + manifestName), other);

  // An uninstall given the same folder removes that manifest.
  ASSERT_FALSE(uninstall(hostSystem(), {path("profile/NativeMessagingHosts")}, out.print()));
  EXPECT_FALSE(exists("profile/NativeMessagingHosts/" + manifestName));
}

TEST_F(Install, UnderAnyUmaskFilesAre0644AndFolders0755) {
  // umask 0 lets creation modes through unmasked. The old umask is restored before the ASSERT, so
  // a failure cannot leave 0 for later tests.
  const mode_t old = ::umask(0);
  const Error err = run(opts());
  ::umask(old);
  ASSERT_FALSE(err) << out.all();
  size_t files = 0, folders = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home_)) {
    struct stat st {};
    // lstat checks a link itself rather than its target.
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    const bool dir = S_ISDIR(st.st_mode);
    EXPECT_EQ(st.st_mode & 07777, dir ? 0755u : 0644u) << e.path();
    // Counting both kinds shows the walk really covered the created tree.
    ++(dir ? folders : files);
  }
  EXPECT_GE(files, 13u);  // the manifests and the record
  EXPECT_GE(folders, 20u);
}

// A second install with a new id merges it with the ids already in the manifest and reports which
// it kept. replaceIds makes the given list the only one.
TEST_F(Install, KeepsTheIdsAManifestAllowsAlreadyUnlessToldToReplaceThem) {
  const std::string other = "abcdefghijklmnopabcdefghijklmnop";
  const std::string chrome = ".config/google-chrome/NativeMessagingHosts/" + manifestName;
  const auto allowed = [&](std::vector<std::string> ids) {
    return manifestText(Family::chromium, bridge_, ids).value;
  };
  InstallOptions o = opts();
  o.browsers = {"chrome"};
  ASSERT_FALSE(run(o)) << out.all();
  o.chromiumIds = {other};
  ASSERT_FALSE(run(o)) << out.all();
  // The ids already allowed come first, then the new ones.
  EXPECT_EQ(read(chrome), allowed({chromeId, other}));
  EXPECT_NE(out.all().find("kept the ids allowed already: " + chromeId +
                           " (--replace-ids allows only the ids given)"),
            std::string::npos)
      << out.all();
  // An id given again is not listed twice.
  o.chromiumIds = {chromeId, other};
  ASSERT_FALSE(run(o));
  EXPECT_EQ(read(chrome), allowed({chromeId, other}));

  // With replaceIds, chromeId is dropped from the manifest.
  o.replaceIds = true;
  o.chromiumIds = {other};
  ASSERT_FALSE(run(o));
  EXPECT_EQ(read(chrome), allowed({other}));
}

// The expected path is selfPath's folder plus omrel-bridge: /opt/x/setup gives
// /opt/x/omrel-bridge.
TEST_F(Install, TheDefaultBridgeIsTheOneBesideThisProgram) {
  auto self = hostSystem().selfPath();
  ASSERT_FALSE(self.err);
  auto def = defaultBridgePath(hostSystem());
  ASSERT_FALSE(def.err);
  EXPECT_EQ(def.value, self.value.substr(0, self.value.rfind('/')) + "/omrel-bridge");
}

}  // namespace
}  // namespace omrel::setup
