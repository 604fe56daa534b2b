// The loopback check and the configuration loader over arbitrary text.
// Properties:
// - checkLoopback accepts an address exactly when its host is "localhost"
//   or an IP literal that the C library's inet_pton reads as a loopback
//   address (127.0.0.0/8, ::ffff:127.0.0.0/104 or ::1), and its port is not
//   empty; parseIP agrees with inet_pton on every host text;
// - every error names one of the two address faults with the address quoted;
// - parseConfig over the input as the contents loadConfig reads from the
//   file either fails with an error that begins with the file's path (after
//   "parse " for invalid JSON or a "daemon" that is not a string) or yields
//   the address the file names (the default when it names none), which then
//   passes checkLoopback.
// The first input byte chooses between reading the rest as an address and
// wrapping it as the "daemon" of a configuration file.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/address.h"
#include "base/quote.h"
#include "bridge/config.h"
#include "check.h"
#include "json/json.h"

namespace {

using namespace omrel;

std::optional<ipAddress> libcParse(const std::string& host) {
  if (host.find('\0') != std::string::npos) return std::nullopt;
  ipAddress ip{};
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool libcLoopback(const ipAddress& ip) {
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.data(), mapped, 12) == 0) return ip[12] == 127;
  for (int i = 0; i < 15; i++) {
    if (ip[i] != 0) return false;
  }
  return ip[15] == 1;
}

void checkAddress(std::string_view addr) {
  const Error err = checkLoopback(addr);
  Result<HostPort> hp = splitHostPort(addr);
  if (!hp.err) {
    const std::optional<ipAddress> mine = parseIP(hp.value.host);
    const std::optional<ipAddress> theirs = libcParse(hp.value.host);
    FUZZ_CHECK(mine.has_value() == theirs.has_value());
    if (mine) FUZZ_CHECK(*mine == *theirs && isLoopback(*mine) == libcLoopback(*theirs));
  }
  const bool shouldAccept = !hp.err && !hp.value.port.empty() &&
                            (hp.value.host == "localhost" ||
                             (libcParse(hp.value.host) && libcLoopback(*libcParse(hp.value.host))));
  FUZZ_CHECK(err.ok() == shouldAccept);
  if (err) {
    FUZZ_CHECK(err.text() == "daemon address " + quote(addr) + " must be host:port" ||
               err.text() == "daemon address " + quote(addr) + " is not a loopback host");
    FUZZ_CHECK(err.text().ends_with("must be host:port") == (hp.err || hp.value.port.empty()));
  }
}

void checkLoad(std::string_view contents) {
  // The contents as loadConfig reads them from the file (the file system
  // itself is left to the unit tests: a file per input is far too slow).
  const std::string file = "/config/omrel/bridge.json";
  Result<config> cfg = parseConfig(file, contents);

  std::string daemon;
  const json::Field fields[] = {json::text("daemon", &daemon)};
  const Error readErr = json::readRecord(contents, fields);
  if (readErr) {
    FUZZ_CHECK(cfg.err.text().starts_with("parse " + file + ": "));
    return;
  }
  if (daemon.empty()) daemon = defaultDaemonAddr;
  if (checkLoopback(daemon)) {
    FUZZ_CHECK(cfg.err.text().starts_with(file + ": daemon address "));
    return;
  }
  FUZZ_CHECK(cfg.err.ok());
  FUZZ_CHECK(cfg.value.Daemon == daemon);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      checkAddress(rest);
      break;
    case 1: {
      std::string file = "{\"daemon\":";
      json::writeString(rest, file);
      file += "}";
      checkLoad(file);
      checkAddress(rest);
      break;
    }
    default:
      checkLoad(rest);
      break;
  }
  return 0;
}
