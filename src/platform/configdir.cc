#include "platform/configdir.h"

namespace omrel {
namespace {

// An unset and an empty variable both count as not defined.
std::optional<std::string> defined(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

Result<std::string> windowsConfigDir(const EnvLookup& env) {
  auto dir = defined(env, "AppData");
  if (!dir) return {{}, Error::make("%AppData% is not defined")};
  return {std::move(*dir), {}};
}

Result<std::string> macConfigDir(const EnvLookup& env) {
  auto home = defined(env, "HOME");
  if (!home) return {{}, Error::make("$HOME is not defined")};
  return {*home + "/Library/Application Support", {}};
}

Result<std::string> unixConfigDir(const EnvLookup& env) {
  if (auto xdg = defined(env, "XDG_CONFIG_HOME"); xdg && (*xdg)[0] == '/') {
    return {std::move(*xdg), {}};
  }
  auto home = defined(env, "HOME");
  if (!home) return {{}, Error::make("neither $XDG_CONFIG_HOME nor $HOME are defined")};
  return {*home + "/.config", {}};
}

}  // namespace omrel
