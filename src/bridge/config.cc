/*
 * Loads the bridge's configuration from bridge.json under the user's configuration directory, or
 * uses the default daemon address when that file does not exist. loadConfig reads the bytes and
 * passes them to parseConfig, which fills the two text fields, defaults an empty daemon address,
 * checks it with checkLoopback and resolves the log path against the file's folder. Every error is
 * prefixed with the file's path.
 */
#include "bridge/config.h"

#include "base/address.h"
#include "base/quote.h"
#include "json/json.h"
#include "platform/fs.h"

namespace omrel {

Result<config> loadConfig(std::string_view userConfigDir) {
  const std::string path = joinPath({userConfigDir, "omrel", "bridge.json"});
  auto [data, readErr] = readFile(path);
  // Only a not-exist error counts as no file; any other read failure, such as a directory in the
  // file's place, is an error.
  if (readErr.is(errNotExist)) return {config{std::string(defaultDaemonAddr)}, {}};
  if (readErr) return {{}, Error::wrap("read " + path + ": ", readErr)};
  return parseConfig(path, data);
}

Result<config> parseConfig(std::string_view path, std::string_view data) {
  std::string daemon, log;
  const json::Field fields[] = {json::text("daemon", &daemon), json::text("log", &log)};
  if (Error err = json::readRecord(data, fields)) {
    return {{}, Error::wrap(std::string("parse ").append(path).append(": "), err)};
  }
  // The default address still goes through the loopback check below.
  if (daemon.empty()) daemon = defaultDaemonAddr;
  if (Error err = checkLoopback(daemon))
    return {{}, Error::wrap(std::string(path).append(": "), err)};
  // A relative log path is taken from the folder bridge.json is in.
  if (!log.empty() && !isAbsolutePath(log)) log = joinPath({path, "..", log});
  // Turns the joined "PATH/../log" into the file's folder plus log, so "logs/../b.log" ends as
  // FOLDER/b.log.
  if (!log.empty()) log = cleanPath(log);
  return {config{std::move(daemon), std::move(log)}, {}};
}

Error checkLoopback(std::string_view addr) {
  auto [hp, splitErr] = splitHostPort(addr);
  if (splitErr || hp.port.empty()) {
    return Error::make("daemon address " + quote(addr) + " must be host:port");
  }
  // The comparison is case-sensitive: "LOCALHOST" falls through to parseIP, fails, and is refused.
  if (hp.host == "localhost") return {};
  if (auto ip = parseIP(hp.host); ip && isLoopback(*ip)) return {};
  return Error::make("daemon address " + quote(addr) + " is not a loopback host");
}

}  // namespace omrel
