// The doctor: checks, one by one, everything a browser and the bridge need
// for the extension to reach the daemon, and says in plain words what is
// wrong. For each browser it looks at: (Windows) the registry value naming
// the manifest; the manifest file; that it is valid JSON; its name, type and
// description; the bridge path (absolute, existing, executable); the allowed
// origins or extension ids; then it starts the program the manifest names as
// that browser would and reports its first status. It checks machine-wide
// manifests too, and a browser policy that turns per-user hosts off. Then the
// bridge's configuration, read by the bridge's own code (with a warning for
// keys the bridge ignores), and a greeting of the configured daemon with the
// bridge's own connecting code that stops before attaching.
//
// The browsers checked are those present for this user and those with a
// manifest installed, or the ones named. Used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hostsystem.h"

namespace omrel::setup {

struct Check {
  bool ok = false;
  bool warning = false;  // with ok: worth knowing, not a fault ("warn")
  std::string subject;   // "Google Chrome", "configuration", "daemon"
  std::string text;      // what was found, in plain words
  // Lines shown under it, indented (the log file's last lines).
  std::vector<std::string> details = {};
};

// "ok   SUBJECT: TEXT", "warn SUBJECT: TEXT" or "FAIL SUBJECT: TEXT", with
// control characters and bytes that are not UTF-8 escaped.
std::string formatCheck(const Check& check);

// "N ok, M warnings, K failures".
std::string summaryLine(const std::vector<Check>& checks);

// The bridge's own code, as the doctor runs it (bridgeprobe.h gives the real
// one; tests may replace parts).
struct BridgeProbe {
  struct Config {
    std::string path;  // the configuration file's path, when it was found
    bool fileExists = false;
    std::string daemon;  // the address the bridge would dial
    Error err;           // the error the bridge would stop with
    // Top-level keys of the file that the bridge ignores, as written.
    std::vector<std::string> ignoredKeys;
    // The log file the "log" key names (absolute), empty without the key.
    std::string log;
  };
  struct Greeting {
    int64_t protocol = 0;  // the version the daemon announced
    Error err;             // the error the bridge would report
    // Who owns the daemon, in plain words ("your own account (uid 1000)").
    std::string owner = {};
    bool foreignOwner = false;  // err is that the daemon belongs to another account
  };
  // What happened when the doctor started a host program as a browser does
  // and sent it a hello.
  struct HostRun {
    Error startErr;            // it could not be started at all
    bool status = false;       // its first frame was a status message
    bool connected = false;    // ... saying so
    std::string reason;        // ... and why not
    std::string frameFault;    // its first frame was something else
    bool timedOut = false;     // no frame and no end of output in time
    bool endedEarly = false;   // it ended before its input was closed
    bool killed = false;       // it did not end by itself once its input closed
    bool streamsHeld = false;  // its output or errors stayed open after it ended
    bool greeted = false;      // it greeted the probe daemon
    std::string exit;          // "exited with status 1"
    std::string errors;        // what it wrote to standard error
    double seconds = 0;        // from the start to the first frame (or the end of output)
  };
  std::function<Config()> config;
  std::function<Greeting(const std::string& daemon)> greet;
  std::function<HostRun(const std::string& program, const std::vector<std::string>& args)>
      startHost;
  std::string version = OMREL_VERSION;  // this tool's
  std::string bridge;                   // the bridge beside this tool, for the first line
};

struct DoctorOptions {
  std::vector<std::string> browsers;     // --browser; empty: present or installed
  std::string manifestDir;               // --manifest-dir: check only the manifest there
  std::vector<std::string> chromiumIds;  // --chrome-extension-id: must be allowed by every manifest
  std::vector<std::string> firefoxIds;   // --firefox-extension-id: likewise
  bool startHosts = true;                // false with --no-start
};

// Every check, in order. Fails only for options it cannot act on (an unknown
// browser name).
Result<std::vector<Check>> doctor(HostSystem& sys, const DoctorOptions& opts,
                                  const BridgeProbe& probe);

}  // namespace omrel::setup
