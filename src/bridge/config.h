// The bridge's configuration: the daemon's address and the optional log
// file, from the optional file bridge.json in the omrel folder of the user's
// configuration directory, and the rule that the address must name a
// loopback host. Read once at start-up
// on the main task; the functions are callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace omrel {

struct config {
  std::string Daemon;  // "host:port"
  // The log file's path ("log"), made absolute against the folder of
  // bridge.json; empty without the key.
  std::string Log = {};
};

// Used when there is no file or it names no address.
inline constexpr std::string_view defaultDaemonAddr = "127.0.0.1:9700";

// Reads userConfigDir/omrel/bridge.json. A missing file (or folder) gives the
// default address without further checks. Every error names the file's path:
// "read PATH: …", "parse PATH: …", or "PATH: daemon address …".
Result<config> loadConfig(std::string_view userConfigDir);

// The configuration in data, the contents of the file at path (named in the
// errors as loadConfig names it).
Result<config> parseConfig(std::string_view path, std::string_view data);

// Nil when addr is "host:port" with a non-empty port and a host that is
// exactly "localhost" or a loopback IP literal. Errors:
// "daemon address %q must be host:port" and
// "daemon address %q is not a loopback host".
Error checkLoopback(std::string_view addr);

}  // namespace omrel
