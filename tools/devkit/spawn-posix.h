// POSIX only: what both ways of starting a child process on POSIX systems
// use (the devkit's ChildProcess and omrel-bridge-setup's host process): the
// environment a child starts with. A plain function of its argument and this
// process's environment; any thread may call it while no thread changes the
// environment.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace omrel::devkit {

// This process's environment with the changes (a value set, nullopt
// removed), as NAME=VALUE strings for posix_spawn's envp, sorted by name.
std::vector<std::string> environmentWith(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);

}  // namespace omrel::devkit
