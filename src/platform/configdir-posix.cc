#include "platform/configdir.h"

#include <cstdlib>

namespace omrel {

Result<std::string> userConfigDir() {
  const EnvLookup env = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
#ifdef __APPLE__
  return macConfigDir(env);
#else
  return unixConfigDir(env);
#endif
}

}  // namespace omrel
