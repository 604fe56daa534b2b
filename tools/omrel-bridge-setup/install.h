// Registering omrel-bridge with the browsers of the current user, and taking
// the registration away again.
//
// install writes one host manifest per browser location of the table
// (browsers.h), whether or not the browser has run yet (on Windows one file
// per dialect under %LOCALAPPDATA%\omrel plus a registry key per browser
// pointing at it) and keeps a record of what it wrote and which folders it
// had to create. uninstall removes what the record names and, so that a lost
// record leaves nothing behind, every manifest of this host found at a known
// location; it never removes a file that is not a manifest of this host, and
// removes a folder only when install created it and it is empty. Files are
// written 0644 and folders made 0755 whatever the umask (hostsystem.h), and
// a file of the manifest's name that is not a manifest of this host is never
// replaced, in every form of install.
//
// Every path written is one of hostLocations(), the record's path, or the
// folder given with --manifest-dir; nothing from the command line but that
// folder ever becomes part of a path. Functions here are used by one thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "browsers.h"
#include "hostsystem.h"

namespace omrel::setup {

// Receives one line of output for the user (no line feed).
using Print = std::function<void(std::string_view line)>;

struct InstallOptions {
  std::vector<std::string> chromiumIds;  // --chrome-extension-id
  std::vector<std::string> firefoxIds;   // --firefox-extension-id
  std::vector<std::string> browsers;     // --browser; empty: every browser of the table
  std::string bridge;                    // --bridge; empty: omrel-bridge beside this program
  // --manifest-dir: write the one manifest into this folder (made when
  // missing) and do nothing else (for a browser started with
  // --user-data-dir, whose NativeMessagingHosts folder lies inside that
  // profile).
  std::string manifestDir;
  // --system: the machine-wide locations (root / an administrator).
  bool system = false;
  // --replace-ids: the manifests allow exactly the ids given. Without it the
  // valid ids a manifest of this host allows already are kept, before the
  // ones given.
  bool replaceIds = false;
};

Error install(HostSystem& sys, const InstallOptions& opts, const Print& print);

struct UninstallOptions {
  std::string manifestDir;  // remove only the manifest in this folder
  bool system = false;      // --system: what install --system wrote
};

Error uninstall(HostSystem& sys, const UninstallOptions& opts, const Print& print);

// Shared with the doctor.

// The browser's folder (Linux, macOS) or registry key (Windows) exists.
bool isPresent(HostSystem& sys, const HostLocation& loc);

// omrel-bridge (omrel-bridge.exe on Windows) in the folder of this program.
Result<std::string> defaultBridgePath(HostSystem& sys);

// The browsers named on the command line, checked against the supported
// ones.
Result<std::vector<const BrowserInfo*>> namedBrowsers(const std::vector<std::string>& names);

// Where install keeps its record: the omrel folder of the user's config
// directory (Linux, macOS) or %LOCALAPPDATA%\omrel (Windows).
// With system: /etc/omrel (Linux), /Library/Application Support/omrel
// (macOS), %ProgramData%\omrel (Windows).
Result<std::string> recordPath(HostSystem& sys, bool system = false);

}  // namespace omrel::setup
