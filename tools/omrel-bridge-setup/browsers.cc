#include "browsers.h"

#include <array>

#include "hostmanifest.h"
#include "hostsystem.h"
#include "platform/fs.h"

namespace omrel::setup {
namespace {

constexpr std::array<BrowserInfo, 13> browsers = {{
    {"chrome", "Google Chrome", Family::chromium},
    {"chrome-beta", "Google Chrome Beta", Family::chromium},
    {"chrome-dev", "Google Chrome Dev", Family::chromium},
    {"chrome-canary", "Google Chrome Canary", Family::chromium},
    {"chromium", "Chromium", Family::chromium},
    {"edge", "Microsoft Edge", Family::chromium},
    {"edge-beta", "Microsoft Edge Beta", Family::chromium},
    {"edge-dev", "Microsoft Edge Dev", Family::chromium},
    {"edge-canary", "Microsoft Edge Canary", Family::chromium},
    {"brave", "Brave", Family::chromium},
    {"vivaldi", "Vivaldi", Family::chromium},
    {"opera", "Opera", Family::chromium},
    {"firefox", "Firefox", Family::firefox},
}};

// What a row's folders are relative to.
enum class Base {
  chromiumConfig,  // Linux: $CHROME_CONFIG_HOME, else $XDG_CONFIG_HOME, else ~/.config
  home,            // $HOME
  appSupport,      // macOS: ~/Library/Application Support
  root,            // an absolute path (system locations)
  registry,        // Windows: a key under HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE
};

// One row per browser, channel and packaging. presence is the browser's own
// folder (or registry key); hosts the folder the manifest goes into (on
// Windows the key that holds NativeMessagingHosts). A Chromium-family
// browser reads per-user manifests from NativeMessagingHosts in its user data
// directory, so for it the two differ by that last folder.
struct Row {
  std::string_view browser;
  Packaging packaging;
  Base base;
  std::string_view presence;
  std::string_view hosts;
  std::string_view unsupported;
};

constexpr Packaging native = Packaging::native, snap = Packaging::snap,
                    flatpak = Packaging::flatpak;

// Why the sandboxed packagings get no manifest.
constexpr std::string_view flatpakChromium =
    "a Flatpak browser starts native-messaging hosts inside its sandbox, where the bridge "
    "installed on this "
    "machine is not visible and the browser has no permission to start programs outside it; "
    "install the "
    "browser from your distribution or its vendor instead";
constexpr std::string_view snapChromium =
    "the snap's confinement does not let the browser start programs from outside the snap, and it "
    "has no "
    "native-messaging portal; install the browser from your distribution or its vendor instead";
constexpr std::string_view flatpakFirefox =
    "Firefox in a Flatpak starts hosts from this folder inside its sandbox, where the bridge is "
    "not visible; "
    "it reaches the bridge only through the WebExtensions portal (preference "
    "widget.use-xdg-desktop-portal.native-messaging), which reads "
    "~/.mozilla/native-messaging-hosts, "
    "written for Firefox";

// Linux, per user.
// Chromium family: the user data directories of docs/user_data_dir.md in the
// Chromium sources (~/.config/google-chrome, -beta, -unstable; $CHROME_CONFIG_HOME
// and $XDG_CONFIG_HOME replace ~/.config) and "Native messaging host
// location" of developer.chrome.com/docs/extensions/develop/concepts/native-messaging
// (~/.config/google-chrome/NativeMessagingHosts, ~/.config/chromium/NativeMessagingHosts).
// Chrome Canary for Linux (google-chrome-canary), Edge (microsoft-edge,
// -beta, -dev; there is no Canary for Linux), Brave, Vivaldi and Opera: the
// same rule applied to the user data directory each browser creates under
// ~/.config (its own folder name); not in the vendors' documentation.
// Snap Chromium: its user data directory ~/snap/chromium/common/chromium;
// forum.snapcraft.io/t/native-messaging-support-in-strictly-confined-browser-snaps/26849
// explains why confinement stops native messaging.
// Flatpak: ~/.var/app/APP-ID is the application's own folder and its config
// folder is the browser's XDG config home inside the sandbox.
// Firefox: developer.mozilla.org/docs/Mozilla/Add-ons/WebExtensions/Native_manifests
// (~/.mozilla/native-messaging-hosts); snap and Flatpak Firefox find
// manifests through the WebExtensions portal, which looks in the same place
// (firefox-source-docs.mozilla.org/toolkit/components/extensions/webextensions/native-messaging-portal-design.html).
constexpr Row linuxUserRows[] = {
    {"chrome",
     native,
     Base::chromiumConfig,
     "google-chrome",
     "google-chrome/NativeMessagingHosts",
     {}},
    {"chrome-beta",
     native,
     Base::chromiumConfig,
     "google-chrome-beta",
     "google-chrome-beta/NativeMessagingHosts",
     {}},
    {"chrome-dev",
     native,
     Base::chromiumConfig,
     "google-chrome-unstable",
     "google-chrome-unstable/NativeMessagingHosts",
     {}},
    {"chrome-canary",
     native,
     Base::chromiumConfig,
     "google-chrome-canary",
     "google-chrome-canary/NativeMessagingHosts",
     {}},
    {"chrome", flatpak, Base::home, ".var/app/com.google.Chrome",
     ".var/app/com.google.Chrome/config/google-chrome/NativeMessagingHosts", flatpakChromium},
    {"chromium", native, Base::chromiumConfig, "chromium", "chromium/NativeMessagingHosts", {}},
    {"chromium", snap, Base::home, "snap/chromium",
     "snap/chromium/common/chromium/NativeMessagingHosts", snapChromium},
    {"chromium", flatpak, Base::home, ".var/app/org.chromium.Chromium",
     ".var/app/org.chromium.Chromium/config/chromium/NativeMessagingHosts", flatpakChromium},
    {"edge",
     native,
     Base::chromiumConfig,
     "microsoft-edge",
     "microsoft-edge/NativeMessagingHosts",
     {}},
    {"edge-beta",
     native,
     Base::chromiumConfig,
     "microsoft-edge-beta",
     "microsoft-edge-beta/NativeMessagingHosts",
     {}},
    {"edge-dev",
     native,
     Base::chromiumConfig,
     "microsoft-edge-dev",
     "microsoft-edge-dev/NativeMessagingHosts",
     {}},
    {"edge", flatpak, Base::home, ".var/app/com.microsoft.Edge",
     ".var/app/com.microsoft.Edge/config/microsoft-edge/NativeMessagingHosts", flatpakChromium},
    {"brave",
     native,
     Base::chromiumConfig,
     "BraveSoftware/Brave-Browser",
     "BraveSoftware/Brave-Browser/NativeMessagingHosts",
     {}},
    {"brave", flatpak, Base::home, ".var/app/com.brave.Browser",
     ".var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser/NativeMessagingHosts",
     flatpakChromium},
    {"vivaldi", native, Base::chromiumConfig, "vivaldi", "vivaldi/NativeMessagingHosts", {}},
    {"vivaldi", flatpak, Base::home, ".var/app/com.vivaldi.Vivaldi",
     ".var/app/com.vivaldi.Vivaldi/config/vivaldi/NativeMessagingHosts", flatpakChromium},
    {"opera", native, Base::chromiumConfig, "opera", "opera/NativeMessagingHosts", {}},
    {"firefox", native, Base::home, ".mozilla", ".mozilla/native-messaging-hosts", {}},
    {"firefox", snap, Base::home, "snap/firefox", ".mozilla/native-messaging-hosts", {}},
    {"firefox", flatpak, Base::home, ".var/app/org.mozilla.firefox",
     ".var/app/org.mozilla.firefox/.mozilla/native-messaging-hosts", flatpakFirefox},
};

// Linux, the whole machine: developer.chrome.com (as above:
// /etc/opt/chrome/native-messaging-hosts for every Chrome channel,
// /etc/chromium/native-messaging-hosts); Edge: /etc/opt/edge, the folder
// Edge for Linux reads as Chrome reads /etc/opt/chrome (not documented by
// Microsoft); Brave and Vivaldi: /etc/opt/brave and /etc/opt/vivaldi, where
// the project's packages put them too; Opera: the unbranded Chromium folder
// /etc/chromium (none of the three is in its vendor's documentation). Firefox:
// developer.mozilla.org Native_manifests (/usr/lib/mozilla/native-messaging-hosts; Debian's path,
// /usr/lib64/... on some 64-bit distributions).
constexpr Row linuxSystemRows[] = {
    {"chrome", native, Base::root, "/etc/opt/chrome", "/etc/opt/chrome/native-messaging-hosts", {}},
    {"chrome-beta",
     native,
     Base::root,
     "/etc/opt/chrome",
     "/etc/opt/chrome/native-messaging-hosts",
     {}},
    {"chrome-dev",
     native,
     Base::root,
     "/etc/opt/chrome",
     "/etc/opt/chrome/native-messaging-hosts",
     {}},
    {"chrome-canary",
     native,
     Base::root,
     "/etc/opt/chrome",
     "/etc/opt/chrome/native-messaging-hosts",
     {}},
    {"chromium", native, Base::root, "/etc/chromium", "/etc/chromium/native-messaging-hosts", {}},
    {"edge", native, Base::root, "/etc/opt/edge", "/etc/opt/edge/native-messaging-hosts", {}},
    {"edge-beta", native, Base::root, "/etc/opt/edge", "/etc/opt/edge/native-messaging-hosts", {}},
    {"edge-dev", native, Base::root, "/etc/opt/edge", "/etc/opt/edge/native-messaging-hosts", {}},
    {"brave", native, Base::root, "/etc/opt/brave", "/etc/opt/brave/native-messaging-hosts", {}},
    {"vivaldi",
     native,
     Base::root,
     "/etc/opt/vivaldi",
     "/etc/opt/vivaldi/native-messaging-hosts",
     {}},
    {"opera", native, Base::root, "/etc/chromium", "/etc/chromium/native-messaging-hosts", {}},
    {"firefox",
     native,
     Base::root,
     "/usr/lib/mozilla",
     "/usr/lib/mozilla/native-messaging-hosts",
     {}},
};

// macOS, per user, under ~/Library/Application Support: developer.chrome.com
// (Google/Chrome/NativeMessagingHosts, Chromium/NativeMessagingHosts);
// docs/user_data_dir.md (Google/Chrome Beta, Google/Chrome Canary, the
// CrProductDirName of each channel); Edge channels (Microsoft Edge, ... Beta,
// ... Dev, ... Canary), Brave, Vivaldi and Opera (com.operasoftware.Opera):
// each browser's user data directory, same rule, not in the vendors'
// documentation. Firefox: developer.mozilla.org Native_manifests
// (Mozilla/NativeMessagingHosts; the browser's own folder is Firefox).
constexpr Row macUserRows[] = {
    {"chrome", native, Base::appSupport, "Google/Chrome", "Google/Chrome/NativeMessagingHosts", {}},
    {"chrome-beta",
     native,
     Base::appSupport,
     "Google/Chrome Beta",
     "Google/Chrome Beta/NativeMessagingHosts",
     {}},
    {"chrome-dev",
     native,
     Base::appSupport,
     "Google/Chrome Dev",
     "Google/Chrome Dev/NativeMessagingHosts",
     {}},
    {"chrome-canary",
     native,
     Base::appSupport,
     "Google/Chrome Canary",
     "Google/Chrome Canary/NativeMessagingHosts",
     {}},
    {"chromium", native, Base::appSupport, "Chromium", "Chromium/NativeMessagingHosts", {}},
    {"edge", native, Base::appSupport, "Microsoft Edge", "Microsoft Edge/NativeMessagingHosts", {}},
    {"edge-beta",
     native,
     Base::appSupport,
     "Microsoft Edge Beta",
     "Microsoft Edge Beta/NativeMessagingHosts",
     {}},
    {"edge-dev",
     native,
     Base::appSupport,
     "Microsoft Edge Dev",
     "Microsoft Edge Dev/NativeMessagingHosts",
     {}},
    {"edge-canary",
     native,
     Base::appSupport,
     "Microsoft Edge Canary",
     "Microsoft Edge Canary/NativeMessagingHosts",
     {}},
    {"brave",
     native,
     Base::appSupport,
     "BraveSoftware/Brave-Browser",
     "BraveSoftware/Brave-Browser/NativeMessagingHosts",
     {}},
    {"vivaldi", native, Base::appSupport, "Vivaldi", "Vivaldi/NativeMessagingHosts", {}},
    {"opera",
     native,
     Base::appSupport,
     "com.operasoftware.Opera",
     "com.operasoftware.Opera/NativeMessagingHosts",
     {}},
    {"firefox", native, Base::appSupport, "Firefox", "Mozilla/NativeMessagingHosts", {}},
};

// macOS, the whole machine: developer.chrome.com
// (/Library/Google/Chrome/NativeMessagingHosts for every Chrome channel,
// /Library/Application Support/Chromium/NativeMessagingHosts); Edge:
// /Library/Microsoft/Edge/NativeMessagingHosts (the same rule as Chrome's);
// Brave, Vivaldi and Opera: under /Library/Application Support like
// Chromium (not documented). Firefox: developer.mozilla.org Native_manifests
// (/Library/Application Support/Mozilla/NativeMessagingHosts).
constexpr Row macSystemRows[] = {
    {"chrome",
     native,
     Base::root,
     "/Library/Google/Chrome",
     "/Library/Google/Chrome/NativeMessagingHosts",
     {}},
    {"chrome-beta",
     native,
     Base::root,
     "/Library/Google/Chrome",
     "/Library/Google/Chrome/NativeMessagingHosts",
     {}},
    {"chrome-dev",
     native,
     Base::root,
     "/Library/Google/Chrome",
     "/Library/Google/Chrome/NativeMessagingHosts",
     {}},
    {"chrome-canary",
     native,
     Base::root,
     "/Library/Google/Chrome",
     "/Library/Google/Chrome/NativeMessagingHosts",
     {}},
    {"chromium",
     native,
     Base::root,
     "/Library/Application Support/Chromium",
     "/Library/Application Support/Chromium/NativeMessagingHosts",
     {}},
    {"edge",
     native,
     Base::root,
     "/Library/Microsoft/Edge",
     "/Library/Microsoft/Edge/NativeMessagingHosts",
     {}},
    {"edge-beta",
     native,
     Base::root,
     "/Library/Microsoft/Edge",
     "/Library/Microsoft/Edge/NativeMessagingHosts",
     {}},
    {"edge-dev",
     native,
     Base::root,
     "/Library/Microsoft/Edge",
     "/Library/Microsoft/Edge/NativeMessagingHosts",
     {}},
    {"edge-canary",
     native,
     Base::root,
     "/Library/Microsoft/Edge",
     "/Library/Microsoft/Edge/NativeMessagingHosts",
     {}},
    {"brave",
     native,
     Base::root,
     "/Library/Application Support/BraveSoftware/Brave-Browser",
     "/Library/Application Support/BraveSoftware/Brave-Browser/NativeMessagingHosts",
     {}},
    {"vivaldi",
     native,
     Base::root,
     "/Library/Application Support/Vivaldi",
     "/Library/Application Support/Vivaldi/NativeMessagingHosts",
     {}},
    {"opera",
     native,
     Base::root,
     "/Library/Application Support/com.operasoftware.Opera",
     "/Library/Application Support/com.operasoftware.Opera/NativeMessagingHosts",
     {}},
    {"firefox",
     native,
     Base::root,
     "/Library/Application Support/Mozilla",
     "/Library/Application Support/Mozilla/NativeMessagingHosts",
     {}},
};

// Windows, the same keys under HKEY_CURRENT_USER (per user) and
// HKEY_LOCAL_MACHINE (the whole machine): developer.chrome.com
// (Software\Google\Chrome\NativeMessagingHosts, read by every Chrome channel;
// Software\Chromium\NativeMessagingHosts); learn.microsoft.com
// microsoft-edge/extensions-chromium/developer-guide/native-messaging
// (Software\Microsoft\Edge\NativeMessagingHosts, every Edge channel);
// developer.mozilla.org Native_manifests (Software\Mozilla\NativeMessagingHosts).
// Brave, Vivaldi and Opera read Chrome's key, and Opera its own as well
// (Software\Opera Software, as the project's Windows installer writes it);
// their own forums, not a vendor page this file can cite.
constexpr Row windowsRows[] = {
    {"chrome", native, Base::registry, "Software\\Google\\Chrome", "Software\\Google\\Chrome", {}},
    {"chrome-beta",
     native,
     Base::registry,
     "Software\\Google\\Chrome",
     "Software\\Google\\Chrome",
     {}},
    {"chrome-dev",
     native,
     Base::registry,
     "Software\\Google\\Chrome",
     "Software\\Google\\Chrome",
     {}},
    {"chrome-canary",
     native,
     Base::registry,
     "Software\\Google\\Chrome",
     "Software\\Google\\Chrome",
     {}},
    {"chromium", native, Base::registry, "Software\\Chromium", "Software\\Chromium", {}},
    {"edge", native, Base::registry, "Software\\Microsoft\\Edge", "Software\\Microsoft\\Edge", {}},
    {"edge-beta",
     native,
     Base::registry,
     "Software\\Microsoft\\Edge",
     "Software\\Microsoft\\Edge",
     {}},
    {"edge-dev",
     native,
     Base::registry,
     "Software\\Microsoft\\Edge",
     "Software\\Microsoft\\Edge",
     {}},
    {"edge-canary",
     native,
     Base::registry,
     "Software\\Microsoft\\Edge",
     "Software\\Microsoft\\Edge",
     {}},
    {"brave",
     native,
     Base::registry,
     "Software\\BraveSoftware\\Brave-Browser",
     "Software\\Google\\Chrome",
     {}},
    {"vivaldi", native, Base::registry, "Software\\Vivaldi", "Software\\Google\\Chrome", {}},
    {"opera", native, Base::registry, "Software\\Opera Software", "Software\\Google\\Chrome", {}},
    {"opera", native, Base::registry, "Software\\Opera Software", "Software\\Opera Software", {}},
    {"firefox", native, Base::registry, "Software\\Mozilla", "Software\\Mozilla", {}},
};

// Managed policy folders (Linux; chromeenterprise.google policy list
// "NativeMessagingUserLevelHosts", Chrome's Linux quick start:
// /etc/opt/chrome/policies/managed, Chromium's /etc/chromium/policies/managed;
// Edge /etc/opt/edge/policies/managed; Brave /etc/brave/policies/managed) and
// keys (Windows; learn.microsoft.com deployedge microsoft-edge-browser-policies
// nativemessaginguserlevelhosts: SOFTWARE\Policies\Microsoft\Edge, REG_DWORD;
// Chrome's SOFTWARE\Policies\Google\Chrome likewise).
constexpr PolicyPlace linuxPolicies[] = {
    {"Google Chrome", "/etc/opt/chrome/policies/managed"},
    {"Chromium", "/etc/chromium/policies/managed"},
    {"Microsoft Edge", "/etc/opt/edge/policies/managed"},
    {"Brave", "/etc/brave/policies/managed"},
};
constexpr PolicyPlace windowsPolicies[] = {
    {"Google Chrome", "Software\\Policies\\Google\\Chrome"},
    {"Chromium", "Software\\Policies\\Chromium"},
    {"Microsoft Edge", "Software\\Policies\\Microsoft\\Edge"},
    {"Brave", "Software\\Policies\\BraveSoftware\\Brave"},
};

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

Result<std::vector<HostLocation>> posixLocations(std::span<const Row> rows, const EnvLookup& env,
                                                 bool system, bool mac) {
  std::string home, config;
  if (!system) {
    auto h = absoluteHome(env);
    if (h.err) return {{}, h.err};
    home = h.value;
    if (!mac) {
      auto c = chromiumConfigHome(env);
      if (c.err) return {{}, c.err};
      config = c.value;
    }
  }
  std::vector<HostLocation> out;
  for (const Row& row : rows) {
    std::string base;
    switch (row.base) {
      case Base::chromiumConfig:
        base = config;
        break;
      case Base::home:
        base = home;
        break;
      case Base::appSupport:
        base = home + "/Library/Application Support";
        break;
      case Base::root:
      case Base::registry:
        base = "/";
        break;
    }
    HostLocation loc;
    loc.browser = findBrowser(row.browser);
    loc.packaging = row.packaging;
    loc.system = system;
    loc.presence = joinPath({base, std::string(row.presence)}, PathStyle::posix);
    loc.manifestPath =
        joinPath({base, std::string(row.hosts), manifestFileName()}, PathStyle::posix);
    loc.unsupported = row.unsupported;
    out.push_back(std::move(loc));
  }
  return {std::move(out), {}};
}

Result<std::vector<HostLocation>> windowsLocations(const Result<std::string>& dir, bool system) {
  if (dir.err) return {{}, dir.err};
  std::vector<HostLocation> out;
  for (const Row& row : windowsRows) {
    HostLocation loc;
    loc.browser = findBrowser(row.browser);
    loc.system = system;
    loc.presence = std::string(row.presence);
    // One manifest per dialect: every Chromium-family registration points at
    // the same file.
    const std::string file = loc.browser->family == Family::firefox
                                 ? std::string(hostName) + ".firefox.json"
                                 : manifestFileName();
    loc.manifestPath = joinPath({dir.value, file}, PathStyle::windows);
    loc.registryKey = std::string(row.hosts) + "\\NativeMessagingHosts\\" + std::string(hostName);
    out.push_back(std::move(loc));
  }
  return {std::move(out), {}};
}

Result<std::string> windowsDir(const EnvLookup& env, std::string_view var) {
  std::string shown = "%";
  shown.append(var).append("%");
  auto dir = defined(env, var);
  if (!dir) return {{}, Error::make(shown + " is not defined")};
  if (!isAbsolutePath(OsKind::windows, *dir))
    return {{}, Error::make(shown + " is not an absolute path")};
  return {joinPath({*dir, "omrel"}, PathStyle::windows), {}};
}

}  // namespace

std::span<const BrowserInfo> supportedBrowsers() { return browsers; }

const BrowserInfo* findBrowser(std::string_view name) {
  for (const BrowserInfo& b : browsers) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

std::string supportedBrowserNames() {
  std::string known;
  for (const BrowserInfo& b : browsers) {
    if (!known.empty()) known.append(", ");
    known.append(b.name);
  }
  return known;
}

std::string registryName(Hive hive, const std::string& key) {
  return (hive == Hive::currentUser ? "HKEY_CURRENT_USER\\" : "HKEY_LOCAL_MACHINE\\") + key;
}

std::string titleOf(const HostLocation& loc) {
  std::string t(loc.browser->title);
  if (loc.packaging == Packaging::snap) t.append(" (snap)");
  if (loc.packaging == Packaging::flatpak) t.append(" (Flatpak)");
  if (loc.system) t.append(" (system)");
  return t;
}

bool isAbsolutePath(OsKind os, std::string_view p) {
  if (os != OsKind::windows) return !p.empty() && p[0] == '/';
  const auto isSlash = [](char c) { return c == '\\' || c == '/'; };
  const bool drive = p.size() >= 3 &&
                     ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
                     p[1] == ':' && isSlash(p[2]);
  const bool unc = p.size() >= 3 && isSlash(p[0]) && isSlash(p[1]);
  return drive || unc;
}

std::string manifestFileName() { return std::string(hostName) + ".json"; }

Result<std::string> windowsManifestDir(const EnvLookup& env) {
  return windowsDir(env, "LOCALAPPDATA");
}
Result<std::string> windowsSystemManifestDir(const EnvLookup& env) {
  return windowsDir(env, "ProgramData");
}

Result<std::vector<HostLocation>> hostLocations(OsKind os, const EnvLookup& env) {
  switch (os) {
    case OsKind::unixLike:
      return posixLocations(linuxUserRows, env, false, false);
    case OsKind::mac:
      return posixLocations(macUserRows, env, false, true);
    case OsKind::windows:
      return windowsLocations(windowsManifestDir(env), false);
  }
  return {{}, Error::make("unknown operating system")};
}

Result<std::vector<HostLocation>> systemHostLocations(OsKind os, const EnvLookup& env) {
  switch (os) {
    case OsKind::unixLike:
      return posixLocations(linuxSystemRows, env, true, false);
    case OsKind::mac:
      return posixLocations(macSystemRows, env, true, true);
    case OsKind::windows:
      return windowsLocations(windowsSystemManifestDir(env), true);
  }
  return {{}, Error::make("unknown operating system")};
}

std::span<const PolicyPlace> userLevelHostPolicyPlaces(OsKind os) {
  switch (os) {
    case OsKind::unixLike:
      return linuxPolicies;
    case OsKind::windows:
      return windowsPolicies;
    case OsKind::mac:
      break;
  }
  return {};
}

}  // namespace omrel::setup
