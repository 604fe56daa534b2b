// The command line of omrel-bridge-setup: install, uninstall, doctor and
// help. runSetup parses the arguments (without the program name), runs the
// command against sys and returns the exit status: 0 on success (for doctor:
// every check ok), 1 on failure, 2 on a command line it cannot use.
#pragma once

#include <span>
#include <string>

#include "doctor.h"
#include "hostsystem.h"
#include "install.h"

namespace omrel::setup {

int runSetup(std::span<const std::string> args, HostSystem& sys, const BridgeProbe& probe,
             const Print& out, const Print& err);

}  // namespace omrel::setup
