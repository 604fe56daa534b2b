// The doctor's view of the bridge through the bridge's own code: the
// configuration as loadConfig reads it from the user's configuration
// directory, and the daemon greeted by dialDaemon exactly as the bridge
// greets it (the link is closed again at once). Used by one thread.
#pragma once

#include "doctor.h"
#include "hostsystem.h"

namespace omrel::setup {

// The configuration file found through userConfigDir() and read by
// loadConfig(), with the errors the bridge would stop with.
BridgeProbe::Config bridgeConfig(HostSystem& sys);

// Greets the daemon at addr with dialDaemon; the error is the one the bridge
// would report.
BridgeProbe::Greeting greetDaemon(const std::string& addr);

inline BridgeProbe realBridgeProbe(HostSystem& sys) {
  return BridgeProbe{[&sys] { return bridgeConfig(sys); }, greetDaemon};
}

}  // namespace omrel::setup
