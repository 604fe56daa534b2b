// The per-user directory for application settings. userConfigDir() reads the
// process environment and applies the rules of the system the bridge was
// built for; the three rule sets are also exposed as pure functions of an
// environment lookup so that each can be tested on any system. Thread-safe as
// long as nobody changes the environment meanwhile.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace omrel {

Result<std::string> userConfigDir();

// The value of an environment variable, nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Windows: %AppData%, used unchanged.
Result<std::string> windowsConfigDir(const EnvLookup& env);
// macOS: $HOME/Library/Application Support.
Result<std::string> macConfigDir(const EnvLookup& env);
// Linux and other Unix systems: $XDG_CONFIG_HOME when it is an absolute path,
// otherwise $HOME/.config.
Result<std::string> unixConfigDir(const EnvLookup& env);

}  // namespace omrel
