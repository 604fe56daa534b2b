// The doctor: checks, one by one, everything a browser and the bridge need
// for the extension to reach the daemon, and says in plain words what is
// wrong. For each browser it looks at: (Windows) the registry value naming
// the manifest; the manifest file; that it is valid JSON; its name, type and
// description; the bridge path (absolute, existing, executable); the allowed
// origins or extension ids. Then the bridge's configuration, read by the
// bridge's own code, and a live greeting of the configured daemon with the
// bridge's own connecting code.
//
// The browsers checked are those present for this user and those with a
// manifest installed, or the ones named. Used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "hostsystem.h"

namespace omrel::setup {

struct Check {
  bool ok = false;
  std::string subject;  // "Google Chrome", "configuration", "daemon"
  std::string text;     // what was found, in plain words
};

// "ok   SUBJECT: TEXT" or "FAIL SUBJECT: TEXT".
std::string formatCheck(const Check& check);

// The bridge's own code, as the doctor runs it (bridgeprobe.h gives the real
// one; tests may replace parts).
struct BridgeProbe {
  struct Config {
    std::string path;  // the configuration file's path, when it was found
    bool fileExists = false;
    std::string daemon;  // the address the bridge would dial
    Error err;           // the error the bridge would stop with
  };
  struct Greeting {
    int64_t protocol = 0;  // the version the daemon announced
    Error err;             // the error the bridge would report
  };
  std::function<Config()> config;
  std::function<Greeting(const std::string& daemon)> greet;
};

struct DoctorOptions {
  std::vector<std::string> browsers;  // --browser; empty: present or installed
  std::string manifestDir;            // --manifest-dir: check only the manifest there
};

// Every check, in order. Fails only for options it cannot act on (an unknown
// browser name).
Result<std::vector<Check>> doctor(HostSystem& sys, const DoctorOptions& opts, const BridgeProbe& probe);

}  // namespace omrel::setup
