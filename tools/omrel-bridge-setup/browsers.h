// Where each supported browser looks for the host manifest of a
// native-messaging host installed for the current user.
//
// hostLocations() is a pure function of the operating system's kind and an
// environment lookup, so the tables for Linux, macOS and Windows can all be
// tested on any machine against a fake home directory. Each location says how
// to tell whether the browser is present for this user (a folder on Linux and
// macOS, a registry key under HKEY_CURRENT_USER on Windows) and where the
// manifest goes. Every path it returns is built from the environment and the
// fixed tables below, never from user input.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/configdir.h"

namespace omrel::setup {

// unixLike: Linux and the other Unix desktops (XDG folders).
enum class OsKind { unixLike, mac, windows };

// The two manifest dialects: Chromium-family browsers list allowed origins,
// Firefox lists allowed extension ids.
enum class Family { chromium, firefox };

struct BrowserInfo {
  std::string_view name;  // what --browser takes: "chrome", "firefox", ...
  std::string_view title;  // for people: "Google Chrome"
  Family family;
};

// Every supported browser, in the order install and doctor report them.
std::span<const BrowserInfo> supportedBrowsers();
const BrowserInfo* findBrowser(std::string_view name);

struct HostLocation {
  const BrowserInfo* browser;
  // A second copy of the browser (a Flatpak install on Linux): written only
  // when it is present, even when the browser is named on the command line.
  bool sandboxed = false;
  // Linux and macOS: the browser's own folder (present when it exists).
  // Windows: the browser's registry key under HKEY_CURRENT_USER.
  std::string presence;
  // The full path of the manifest file.
  std::string manifestPath;
  // Windows: the key under HKEY_CURRENT_USER whose default value is the
  // manifest's path; empty elsewhere.
  std::string registryKey;
};

// An absolute path on that kind of system: "/..." on Linux and macOS; a drive
// path (C:\...) or a network path (\\server\share...) on Windows.
bool isAbsolutePath(OsKind os, std::string_view path);

// The manifest's file name: the host name and ".json" (Linux and macOS
// browsers find a host by this name).
std::string manifestFileName();

// Every location of every supported browser on this kind of system. Fails
// when the environment lacks what the paths are built from ($HOME,
// %LOCALAPPDATA%) or holds a relative path there.
Result<std::vector<HostLocation>> hostLocations(OsKind os, const EnvLookup& env);

// Windows: the folder that holds the manifest files the registry points at
// (%LOCALAPPDATA%\omrel).
Result<std::string> windowsManifestDir(const EnvLookup& env);

}  // namespace omrel::setup
