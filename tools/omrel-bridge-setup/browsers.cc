#include "browsers.h"

#include <array>

#include "hostmanifest.h"
#include "platform/fs.h"

namespace omrel::setup {
namespace {

constexpr std::array<BrowserInfo, 6> browsers = {{
    {"chrome", "Google Chrome", Family::chromium},
    {"chromium", "Chromium", Family::chromium},
    {"edge", "Microsoft Edge", Family::chromium},
    {"brave", "Brave", Family::chromium},
    {"vivaldi", "Vivaldi", Family::chromium},
    {"firefox", "Firefox", Family::firefox},
}};

// One row per browser, in the order of `browsers`.
struct PosixRow {
  std::string_view browser;
  std::string_view linuxFolder;  // under the Chromium config home, or $HOME for Firefox
  std::string_view flatpakApp;   // the Flatpak application id
  std::string_view macFolder;    // under ~/Library/Application Support
};

constexpr std::array<PosixRow, 5> chromiumRows = {{
    {"chrome", "google-chrome", "com.google.Chrome", "Google/Chrome"},
    {"chromium", "chromium", "org.chromium.Chromium", "Chromium"},
    {"edge", "microsoft-edge", "com.microsoft.Edge", "Microsoft Edge"},
    {"brave", "BraveSoftware/Brave-Browser", "com.brave.Browser", "BraveSoftware/Brave-Browser"},
    {"vivaldi", "vivaldi", "com.vivaldi.Vivaldi", "Vivaldi"},
}};

struct WindowsRow {
  std::string_view browser;
  std::string_view presenceKey;
  std::string_view hostsKey;  // the key that holds NativeMessagingHosts
};

// Brave and Vivaldi read Chrome's registration.
constexpr std::array<WindowsRow, 6> windowsRows = {{
    {"chrome", "Software\\Google\\Chrome", "Software\\Google\\Chrome"},
    {"chromium", "Software\\Chromium", "Software\\Chromium"},
    {"edge", "Software\\Microsoft\\Edge", "Software\\Microsoft\\Edge"},
    {"brave", "Software\\BraveSoftware\\Brave-Browser", "Software\\Google\\Chrome"},
    {"vivaldi", "Software\\Vivaldi", "Software\\Google\\Chrome"},
    {"firefox", "Software\\Mozilla", "Software\\Mozilla"},
}};

std::optional<std::string> defined(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

Result<std::string> absoluteHome(const EnvLookup& env) {
  auto home = defined(env, "HOME");
  if (!home) return {{}, Error::make("$HOME is not defined")};
  if ((*home)[0] != '/') return {{}, Error::make("$HOME is not an absolute path")};
  return {cleanPath(*home, PathStyle::posix), {}};
}

// Chromium-family browsers on Linux keep their folders in
// $CHROME_CONFIG_HOME when it is set, otherwise in the XDG config home.
Result<std::string> chromiumConfigHome(const EnvLookup& env) {
  if (auto dir = defined(env, "CHROME_CONFIG_HOME"); dir && (*dir)[0] == '/') {
    return {cleanPath(*dir, PathStyle::posix), {}};
  }
  return unixConfigDir(env);
}

HostLocation posixLocation(std::string_view browser, std::string presence, std::string hostsDir,
                           bool sandboxed) {
  HostLocation loc;
  loc.browser = findBrowser(browser);
  loc.sandboxed = sandboxed;
  loc.presence = cleanPath(presence, PathStyle::posix);
  loc.manifestPath = joinPath({hostsDir, manifestFileName()}, PathStyle::posix);
  return loc;
}

Result<std::vector<HostLocation>> unixLocations(const EnvLookup& env) {
  auto home = absoluteHome(env);
  if (home.err) return {{}, home.err};
  auto config = chromiumConfigHome(env);
  if (config.err) return {{}, config.err};
  const std::string& h = home.value;
  const std::string& c = config.value;

  std::vector<HostLocation> out;
  for (const PosixRow& row : chromiumRows) {
    const std::string dir = joinPath({c, row.linuxFolder}, PathStyle::posix);
    out.push_back(posixLocation(row.browser, dir, dir + "/NativeMessagingHosts", false));
  }
  out.push_back(posixLocation("firefox", h + "/.mozilla", h + "/.mozilla/native-messaging-hosts", false));
  // A Flatpak browser sees ~/.var/app/APP/config as its XDG config home.
  for (const PosixRow& row : chromiumRows) {
    const std::string app = joinPath({h, ".var/app", row.flatpakApp}, PathStyle::posix);
    out.push_back(posixLocation(row.browser, app,
                                joinPath({app, "config", row.linuxFolder, "NativeMessagingHosts"},
                                         PathStyle::posix),
                                true));
  }
  const std::string firefoxApp = h + "/.var/app/org.mozilla.firefox";
  out.push_back(
      posixLocation("firefox", firefoxApp, firefoxApp + "/.mozilla/native-messaging-hosts", true));
  return {std::move(out), {}};
}

Result<std::vector<HostLocation>> macLocations(const EnvLookup& env) {
  auto home = absoluteHome(env);
  if (home.err) return {{}, home.err};
  const std::string support = home.value + "/Library/Application Support";
  std::vector<HostLocation> out;
  for (const PosixRow& row : chromiumRows) {
    const std::string dir = joinPath({support, row.macFolder}, PathStyle::posix);
    out.push_back(posixLocation(row.browser, dir, dir + "/NativeMessagingHosts", false));
  }
  // Firefox keeps its profiles in "Firefox" but reads hosts from "Mozilla".
  out.push_back(posixLocation("firefox", support + "/Firefox", support + "/Mozilla/NativeMessagingHosts",
                              false));
  return {std::move(out), {}};
}

Result<std::vector<HostLocation>> windowsLocations(const EnvLookup& env) {
  auto dir = windowsManifestDir(env);
  if (dir.err) return {{}, dir.err};
  std::vector<HostLocation> out;
  for (const WindowsRow& row : windowsRows) {
    HostLocation loc;
    loc.browser = findBrowser(row.browser);
    loc.presence = std::string(row.presenceKey);
    // One manifest per dialect: every Chromium-family registration points at
    // the same file.
    const std::string file = loc.browser->family == Family::firefox
                                 ? std::string(hostName) + ".firefox.json"
                                 : manifestFileName();
    loc.manifestPath = joinPath({dir.value, file}, PathStyle::windows);
    loc.registryKey = std::string(row.hostsKey) + "\\NativeMessagingHosts\\" + std::string(hostName);
    out.push_back(std::move(loc));
  }
  return {std::move(out), {}};
}

}  // namespace

std::span<const BrowserInfo> supportedBrowsers() { return browsers; }

const BrowserInfo* findBrowser(std::string_view name) {
  for (const BrowserInfo& b : browsers) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

bool isAbsolutePath(OsKind os, std::string_view p) {
  if (os != OsKind::windows) return !p.empty() && p[0] == '/';
  const auto isSlash = [](char c) { return c == '\\' || c == '/'; };
  const bool drive = p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
                     p[1] == ':' && isSlash(p[2]);
  const bool unc = p.size() >= 3 && isSlash(p[0]) && isSlash(p[1]);
  return drive || unc;
}

std::string manifestFileName() { return std::string(hostName) + ".json"; }

Result<std::string> windowsManifestDir(const EnvLookup& env) {
  auto local = defined(env, "LOCALAPPDATA");
  if (!local) return {{}, Error::make("%LOCALAPPDATA% is not defined")};
  if (!isAbsolutePath(OsKind::windows, *local)) return {{}, Error::make("%LOCALAPPDATA% is not an absolute path")};
  return {joinPath({*local, "omrel"}, PathStyle::windows), {}};
}

Result<std::vector<HostLocation>> hostLocations(OsKind os, const EnvLookup& env) {
  switch (os) {
    case OsKind::unixLike:
      return unixLocations(env);
    case OsKind::mac:
      return macLocations(env);
    case OsKind::windows:
      return windowsLocations(env);
  }
  return {{}, Error::make("unknown operating system")};
}

}  // namespace omrel::setup
