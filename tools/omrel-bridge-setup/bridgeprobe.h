// The doctor's view of the bridge through the bridge's own code: the
// configuration as loadConfig reads it from the user's configuration
// directory, the daemon greeted by greetDaemon (the bridge's connecting code,
// closed before it attaches), and a host program started as a browser starts
// one, with a probe daemon of the doctor's own). Used by one thread (runHost
// starts threads of its own and joins them before it returns).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "doctor.h"
#include "hostsystem.h"

namespace omrel::setup {

// The configuration file found through userConfigDir() and read by
// loadConfig(), with the errors the bridge would stop with and the keys it
// ignores.
BridgeProbe::Config bridgeConfig(HostSystem& sys);

// Greets the daemon at addr and closes the connection before attaching; the
// error is the one the bridge would report.
BridgeProbe::Greeting probeDaemon(const std::string& addr);

// How long runHost waits for the first frame. The bridge answers within
// about 10 s even when the daemon does not.
inline constexpr std::chrono::seconds hostAnswerTimeout{30};
// How long it then waits, once it has closed the program's input, for the
// program to end by itself and for its output and error streams to end, before
// it kills the program and stops reading. The bridge ends at once.
inline constexpr std::chrono::seconds hostExitTimeout{10};

// Starts the doctor's probe daemon (probedaemon.h) and a private
// configuration naming it, then program with args in its own folder, its
// standard streams on pipes and its configuration folder pointed at that
// configuration; sends a hello as an extension does, reads the first frame,
// closes the program's input and waits for it to end (killing it and what it
// started after hostExitTimeout). Returns within hostAnswerTimeout +
// hostExitTimeout and a moment.
BridgeProbe::HostRun runHost(HostSystem& sys, const std::string& program,
                             const std::vector<std::string>& args);

inline BridgeProbe realBridgeProbe(HostSystem& sys, std::string bridge) {
  BridgeProbe p;
  p.config = [&sys] { return bridgeConfig(sys); };
  p.greet = probeDaemon;
  p.startHost = [&sys](const std::string& program, const std::vector<std::string>& args) {
    return runHost(sys, program, args);
  };
  p.bridge = std::move(bridge);
  return p;
}

}  // namespace omrel::setup
