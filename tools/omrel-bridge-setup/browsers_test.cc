#include "browsers.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace omrel::setup {
namespace {

EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string keyOf(const HostLocation& l) {
  const char* pack = l.packaging == Packaging::snap      ? " snap"
                     : l.packaging == Packaging::flatpak ? " flatpak"
                                                         : "";
  return std::string(l.browser->name) + pack;
}

// browser name + packaging -> manifest path
std::map<std::string, std::string> manifestsByBrowser(const std::vector<HostLocation>& locs) {
  std::map<std::string, std::string> out;
  for (const HostLocation& l : locs) out[keyOf(l)] = l.manifestPath;
  return out;
}

TEST(BrowserLocations, LinuxFoldersFollowTheXdgConfigHomeExceptFirefox) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string chromiumConfig;  // where the Chromium family keeps its folders
  };
  const Case cases[] = {
      {{{"HOME", "/home/u"}}, "/home/u/.config"},
      {{{"HOME", "/home/u/"}, {"XDG_CONFIG_HOME", ""}}, "/home/u/.config"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/xdg"}}, "/xdg"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "relative"}},
       "/home/u/.config"},  // must be absolute
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/xdg"}, {"CHROME_CONFIG_HOME", "/cch"}}, "/cch"},
  };
  const std::string m = "/com.omrel.bridge.json";
  for (const Case& c : cases) {
    auto locs = hostLocations(OsKind::unixLike, envOf(c.env));
    ASSERT_FALSE(locs.err) << locs.err.text();
    const std::string& cc = c.chromiumConfig;
    const std::map<std::string, std::string> want = {
        {"chrome", cc + "/google-chrome/NativeMessagingHosts" + m},
        {"chrome-beta", cc + "/google-chrome-beta/NativeMessagingHosts" + m},
        {"chrome-dev", cc + "/google-chrome-unstable/NativeMessagingHosts" + m},
        {"chrome-canary", cc + "/google-chrome-canary/NativeMessagingHosts" + m},
        {"chromium", cc + "/chromium/NativeMessagingHosts" + m},
        {"edge", cc + "/microsoft-edge/NativeMessagingHosts" + m},
        {"edge-beta", cc + "/microsoft-edge-beta/NativeMessagingHosts" + m},
        {"edge-dev", cc + "/microsoft-edge-dev/NativeMessagingHosts" + m},
        {"brave", cc + "/BraveSoftware/Brave-Browser/NativeMessagingHosts" + m},
        {"vivaldi", cc + "/vivaldi/NativeMessagingHosts" + m},
        {"opera", cc + "/opera/NativeMessagingHosts" + m},
        {"firefox", "/home/u/.mozilla/native-messaging-hosts" + m},
        {"firefox snap", "/home/u/.mozilla/native-messaging-hosts" + m},
        {"chromium snap", "/home/u/snap/chromium/common/chromium/NativeMessagingHosts" + m},
        {"chrome flatpak",
         "/home/u/.var/app/com.google.Chrome/config/google-chrome/NativeMessagingHosts" + m},
        {"chromium flatpak",
         "/home/u/.var/app/org.chromium.Chromium/config/chromium/NativeMessagingHosts" + m},
        {"edge flatpak",
         "/home/u/.var/app/com.microsoft.Edge/config/microsoft-edge/NativeMessagingHosts" + m},
        {"brave flatpak",
         "/home/u/.var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser/"
         "NativeMessagingHosts" +
             m},
        {"vivaldi flatpak",
         "/home/u/.var/app/com.vivaldi.Vivaldi/config/vivaldi/NativeMessagingHosts" + m},
        {"firefox flatpak",
         "/home/u/.var/app/org.mozilla.firefox/.mozilla/native-messaging-hosts" + m},
    };
    EXPECT_EQ(manifestsByBrowser(locs.value), want) << cc;
  }
}

TEST(BrowserLocations, OnlyTheSandboxesThatCannotStartTheBridgeAreMarkedUnsupported) {
  auto locs = hostLocations(OsKind::unixLike, envOf({{"HOME", "/home/u"}}));
  ASSERT_FALSE(locs.err);
  for (const HostLocation& l : locs.value) {
    // Snap Firefox goes through the portal; every other sandbox starts the
    // host inside itself.
    const bool sandboxed =
        l.packaging == Packaging::flatpak ||
        (l.packaging == Packaging::snap && l.browser->family == Family::chromium);
    EXPECT_EQ(!l.unsupported.empty(), sandboxed) << keyOf(l);
  }
}

TEST(BrowserLocations, EveryBrowserHasAPerUserPlaceOnEverySystem) {
  for (OsKind os : {OsKind::unixLike, OsKind::mac, OsKind::windows}) {
    auto locs = hostLocations(os, envOf({{"HOME", "/home/u"}, {"LOCALAPPDATA", "C:\\L"}}));
    ASSERT_FALSE(locs.err);
    for (const BrowserInfo& b : supportedBrowsers()) {
      // Edge Canary is not built for Linux.
      if (os == OsKind::unixLike && b.name == "edge-canary") continue;
      bool found = false;
      for (const HostLocation& l : locs.value)
        found = found || (l.browser == &b && l.unsupported.empty());
      EXPECT_TRUE(found) << b.name << " on " << static_cast<int>(os);
    }
  }
}

TEST(BrowserLocations, SystemLocationsAreTheMachinesFolders) {
  auto linux = systemHostLocations(OsKind::unixLike, envOf({}));
  ASSERT_FALSE(linux.err);
  const std::map<std::string, std::string> got = manifestsByBrowser(linux.value);
  EXPECT_EQ(got.at("chrome"), "/etc/opt/chrome/native-messaging-hosts/com.omrel.bridge.json");
  EXPECT_EQ(got.at("chrome-canary"),
            "/etc/opt/chrome/native-messaging-hosts/com.omrel.bridge.json");
  EXPECT_EQ(got.at("chromium"), "/etc/chromium/native-messaging-hosts/com.omrel.bridge.json");
  EXPECT_EQ(got.at("edge"), "/etc/opt/edge/native-messaging-hosts/com.omrel.bridge.json");
  EXPECT_EQ(got.at("firefox"), "/usr/lib/mozilla/native-messaging-hosts/com.omrel.bridge.json");
  for (const HostLocation& l : linux.value) EXPECT_TRUE(l.system);

  auto windows = systemHostLocations(OsKind::windows, envOf({{"ProgramData", "C:\\ProgramData"}}));
  ASSERT_FALSE(windows.err);
  for (const HostLocation& l : windows.value) {
    EXPECT_EQ(l.manifestPath.rfind("C:\\ProgramData\\omrel\\", 0), 0u) << l.manifestPath;
  }
  EXPECT_TRUE(systemHostLocations(OsKind::windows, envOf({})).err);
}

TEST(BrowserLocations, PresenceIsTheBrowsersOwnFolder) {
  auto locs = hostLocations(OsKind::unixLike, envOf({{"HOME", "/home/u"}}));
  ASSERT_FALSE(locs.err);
  std::map<std::string, std::string> presence;
  for (const HostLocation& l : locs.value) presence[keyOf(l)] = l.presence;
  EXPECT_EQ(presence["chrome"], "/home/u/.config/google-chrome");
  EXPECT_EQ(presence["brave"], "/home/u/.config/BraveSoftware/Brave-Browser");
  EXPECT_EQ(presence["firefox"], "/home/u/.mozilla");
  EXPECT_EQ(presence["firefox snap"], "/home/u/snap/firefox");
  EXPECT_EQ(presence["chromium snap"], "/home/u/snap/chromium");
  EXPECT_EQ(presence["chromium flatpak"], "/home/u/.var/app/org.chromium.Chromium");
  EXPECT_EQ(presence["firefox flatpak"], "/home/u/.var/app/org.mozilla.firefox");
}

TEST(BrowserLocations, MacFoldersAreInApplicationSupport) {
  auto locs =
      hostLocations(OsKind::mac, envOf({{"HOME", "/Users/u"}, {"XDG_CONFIG_HOME", "/ignored"}}));
  ASSERT_FALSE(locs.err) << locs.err.text();
  const std::string as = "/Users/u/Library/Application Support";
  const std::map<std::string, std::string> want = {
      {"chrome", as + "/Google/Chrome/NativeMessagingHosts/com.omrel.bridge.json"},
      {"chrome-beta", as + "/Google/Chrome Beta/NativeMessagingHosts/com.omrel.bridge.json"},
      {"chrome-dev", as + "/Google/Chrome Dev/NativeMessagingHosts/com.omrel.bridge.json"},
      {"chrome-canary", as + "/Google/Chrome Canary/NativeMessagingHosts/com.omrel.bridge.json"},
      {"chromium", as + "/Chromium/NativeMessagingHosts/com.omrel.bridge.json"},
      {"edge", as + "/Microsoft Edge/NativeMessagingHosts/com.omrel.bridge.json"},
      {"edge-beta", as + "/Microsoft Edge Beta/NativeMessagingHosts/com.omrel.bridge.json"},
      {"edge-dev", as + "/Microsoft Edge Dev/NativeMessagingHosts/com.omrel.bridge.json"},
      {"edge-canary", as + "/Microsoft Edge Canary/NativeMessagingHosts/com.omrel.bridge.json"},
      {"opera", as + "/com.operasoftware.Opera/NativeMessagingHosts/com.omrel.bridge.json"},
      {"brave", as + "/BraveSoftware/Brave-Browser/NativeMessagingHosts/com.omrel.bridge.json"},
      {"vivaldi", as + "/Vivaldi/NativeMessagingHosts/com.omrel.bridge.json"},
      {"firefox", as + "/Mozilla/NativeMessagingHosts/com.omrel.bridge.json"},
  };
  EXPECT_EQ(manifestsByBrowser(locs.value), want);
}

TEST(BrowserLocations, WindowsRegistersInEachBrowsersKeyAndBraveAndVivaldiInChromes) {
  auto locs =
      hostLocations(OsKind::windows, envOf({{"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"}}));
  ASSERT_FALSE(locs.err) << locs.err.text();
  std::map<std::string, std::pair<std::string, std::string>> got;  // name -> key, manifest
  for (const HostLocation& l : locs.value)
    got[std::string(l.browser->name)] = {l.registryKey, l.manifestPath};
  const std::string chromium = "C:\\Users\\u\\AppData\\Local\\omrel\\com.omrel.bridge.json";
  const std::string firefox = "C:\\Users\\u\\AppData\\Local\\omrel\\com.omrel.bridge.firefox.json";
  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {"chrome", {"Software\\Google\\Chrome\\NativeMessagingHosts\\com.omrel.bridge", chromium}},
      {"chrome-beta",
       {"Software\\Google\\Chrome\\NativeMessagingHosts\\com.omrel.bridge", chromium}},
      {"chrome-dev",
       {"Software\\Google\\Chrome\\NativeMessagingHosts\\com.omrel.bridge", chromium}},
      {"chrome-canary",
       {"Software\\Google\\Chrome\\NativeMessagingHosts\\com.omrel.bridge", chromium}},
      {"edge-beta",
       {"Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.omrel.bridge", chromium}},
      {"edge-dev", {"Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.omrel.bridge", chromium}},
      {"edge-canary",
       {"Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.omrel.bridge", chromium}},
      // Opera has two rows, Chrome's key and its own; the map keeps the last.
      {"opera", {"Software\\Opera Software\\NativeMessagingHosts\\com.omrel.bridge", chromium}},
      {"chromium", {"Software\\Chromium\\NativeMessagingHosts\\com.omrel.bridge", chromium}},
      {"edge", {"Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.omrel.bridge", chromium}},
      {"brave", {"Software\\Google\\Chrome\\NativeMessagingHosts\\com.omrel.bridge", chromium}},
      {"vivaldi", {"Software\\Google\\Chrome\\NativeMessagingHosts\\com.omrel.bridge", chromium}},
      {"firefox", {"Software\\Mozilla\\NativeMessagingHosts\\com.omrel.bridge", firefox}},
  };
  EXPECT_EQ(got, want);
}

TEST(BrowserLocations, AMissingOrRelativeBaseFolderIsRefused) {
  struct Case {
    OsKind os;
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {OsKind::unixLike, {}},
      {OsKind::unixLike, {{"XDG_CONFIG_HOME", "/xdg"}}},  // Firefox still needs $HOME
      {OsKind::unixLike, {{"HOME", "home/u"}}},
      {OsKind::unixLike, {{"HOME", ""}}},
      {OsKind::mac, {{"HOME", "Users/u"}}},
      {OsKind::windows, {}},
      {OsKind::windows, {{"LOCALAPPDATA", ""}}},
      {OsKind::windows, {{"LOCALAPPDATA", "AppData\\Local"}}},
      {OsKind::windows, {{"LOCALAPPDATA", "C:"}}},
  };
  for (const Case& c : cases) {
    auto locs = hostLocations(c.os, envOf(c.env));
    EXPECT_TRUE(locs.err) << static_cast<int>(c.os);
  }
}

TEST(BrowserLocations, PathsBuiltFromTheEnvironmentAreClean) {
  auto locs = hostLocations(OsKind::unixLike, envOf({{"HOME", "/home/u/../v"}}));
  ASSERT_FALSE(locs.err);
  for (const HostLocation& l : locs.value) {
    EXPECT_EQ(l.manifestPath.rfind("/home/v/", 0), 0u) << l.manifestPath;
    EXPECT_EQ(l.manifestPath.find(".."), std::string::npos) << l.manifestPath;
  }
}

}  // namespace
}  // namespace omrel::setup
