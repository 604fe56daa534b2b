// Where each supported browser looks for the host manifest of a
// native-messaging host: one table per system (browsers.cc) of every browser,
// release channel and packaging the tool knows, for the current user and for
// the whole machine.
//
// hostLocations() and systemHostLocations() are pure functions of the
// operating system's kind and an environment lookup, so the tables for Linux,
// macOS and Windows can all be tested on any machine. Each location says how
// to tell whether the browser is present (a folder on Linux and macOS, a
// registry key on Windows), where the manifest goes and, for a packaging
// whose sandbox cannot start the bridge, why not. Every path it returns is
// built from the environment and the fixed tables, never from user input.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/configdir.h"

namespace omrel::setup {

// unixLike: Linux and the other Unix desktops (XDG folders).
enum class OsKind { unixLike, mac, windows };

// The two manifest dialects: Chromium-family browsers list allowed origins,
// Firefox lists allowed extension ids.
enum class Family { chromium, firefox };

// How the browser was installed: a system package (or the vendor's
// installer), a snap, a Flatpak.
enum class Packaging { native, snap, flatpak };

struct BrowserInfo {
  std::string_view name;   // what --browser takes: "chrome", "chrome-beta", "firefox", ...
  std::string_view title;  // for people: "Google Chrome Beta"
  Family family;
};

// Every supported browser, in the order install and doctor report them.
std::span<const BrowserInfo> supportedBrowsers();
const BrowserInfo* findBrowser(std::string_view name);
// "chrome, chrome-beta, ...": for messages.
std::string supportedBrowserNames();

struct HostLocation {
  const BrowserInfo* browser = nullptr;
  Packaging packaging = Packaging::native;
  // A location of the whole machine (install --system) rather than the
  // current user's.
  bool system = false;
  // Linux and macOS: the browser's own folder (present when it exists).
  // Windows: the browser's registry key (under HKEY_CURRENT_USER, or
  // HKEY_LOCAL_MACHINE for a system location).
  std::string presence;
  // The full path of the manifest file.
  std::string manifestPath;
  // Windows: the key whose default value is the manifest's path (in the hive
  // above); empty elsewhere.
  std::string registryKey;
  // Not empty when the browser, packaged this way, cannot start a host
  // registered here: the reason, for install's and the doctor's output.
  // install writes nothing for such a location.
  std::string_view unsupported;
};

// "Chromium (snap)", "Google Chrome", "Firefox (Flatpak)".
std::string titleOf(const HostLocation& loc);

// An absolute path on that kind of system: "/..." on Linux and macOS; a drive
// path (C:\...) or a network path (\\server\share...) on Windows.
bool isAbsolutePath(OsKind os, std::string_view path);

// The manifest's file name: the host name and ".json" (Linux and macOS
// browsers find a host by this name).
std::string manifestFileName();

// Every per-user location of every supported browser on this kind of system.
// Fails when the environment lacks what the paths are built from ($HOME,
// %LOCALAPPDATA%) or holds a relative path there.
Result<std::vector<HostLocation>> hostLocations(OsKind os, const EnvLookup& env);

// Every machine-wide location (install --system). Fails on Windows when
// %ProgramData% is not an absolute path.
Result<std::vector<HostLocation>> systemHostLocations(OsKind os, const EnvLookup& env);

// Windows: the folder that holds the manifest files the registry points at
// (%LOCALAPPDATA%\omrel for the user, %ProgramData%\omrel for the machine).
Result<std::string> windowsManifestDir(const EnvLookup& env);
Result<std::string> windowsSystemManifestDir(const EnvLookup& env);

// Where an administrator's policy can turn user-level hosts off
// (NativeMessagingUserLevelHosts false): on Linux a folder of managed policy
// files (*.json), on Windows a registry key (in HKEY_LOCAL_MACHINE and
// HKEY_CURRENT_USER) holding the value. macOS keeps policies in property
// lists, which the doctor does not read.
struct PolicyPlace {
  std::string_view browsers;  // "Google Chrome", "Microsoft Edge", ...
  std::string_view place;     // a folder, or a registry key
};
std::span<const PolicyPlace> userLevelHostPolicyPlaces(OsKind os);
inline constexpr std::string_view userLevelHostsPolicy = "NativeMessagingUserLevelHosts";

}  // namespace omrel::setup
