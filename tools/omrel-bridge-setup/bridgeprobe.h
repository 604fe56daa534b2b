// The doctor's view of the bridge through the bridge's own code: the
// configuration as loadConfig reads it from the user's configuration
// directory, the daemon greeted by greetDaemon (the bridge's connecting code,
// closed before it attaches), and a host program started as a browser starts
// one. Used by one thread (runHost starts two reader threads of its own and
// joins them before it returns).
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

// How long runHost waits for the first frame, and then for the program to end
// once its input is closed, before it gives up (and kills it). The bridge
// answers within about 10 s even when the daemon does not.
inline constexpr std::chrono::seconds hostAnswerTimeout{30};

// Starts program with args in its own folder, its standard streams on pipes,
// sends a hello as an extension does, reads the first frame, closes the
// program's input and waits for it to end.
BridgeProbe::HostRun runHost(const std::string& program, const std::vector<std::string>& args);

inline BridgeProbe realBridgeProbe(HostSystem& sys, std::string bridge) {
  BridgeProbe p;
  p.config = [&sys] { return bridgeConfig(sys); };
  p.greet = probeDaemon;
  p.startHost = runHost;
  p.bridge = std::move(bridge);
  return p;
}

}  // namespace omrel::setup
