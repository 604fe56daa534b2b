#include "platform/configdir.h"

#include <string>

#include "platform/wide.h"
#include "platform/win32.h"

namespace omrel {

Result<std::string> userConfigDir() {
  // The wide-character environment, so that a profile path outside the ANSI
  // code page survives; the bridge works with UTF-8 internally.
  const EnvLookup env = [](std::string_view name) -> std::optional<std::string> {
    const std::wstring wname = toWide(name);
    const DWORD need = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (need == 0) return std::nullopt;
    std::wstring value(need, L'\0');
    const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), need);
    if (got == 0 || got >= need) return std::nullopt;
    value.resize(got);
    return fromWide(value);
  };
  return windowsConfigDir(env);
}

}  // namespace omrel
