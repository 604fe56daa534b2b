#include "spawn-win32.h"

#include <algorithm>
#include <cwctype>
#include <map>
#include <string_view>

#include "platform/wide.h"

namespace omrel::devkit {

namespace {

// Environment names compare without regard to case on Windows.
struct NameLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](wchar_t x, wchar_t y) { return std::towupper(x) < std::towupper(y); });
  }
};

}  // namespace

std::wstring commandLine(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += L' ';
    const std::wstring w = toWide(arg);
    if (!w.empty() && w.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      line += w;
      continue;
    }
    line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : w) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      // Backslashes before a quote are doubled, and the quote escaped.
      line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
      backslashes = 0;
      line += c;
    }
    // Before the closing quote too.
    line.append(2 * backslashes, L'\\');
    line += L'"';
  }
  return line;
}

std::wstring environmentBlock(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::map<std::wstring, std::wstring, NameLess> vars;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* e = env; *e != L'\0'; e += wcslen(e) + 1) {
      std::wstring_view kv(e);
      // Names of the hidden per-drive variables ("=C:") start with "=".
      const size_t eq = kv.find(L'=', 1);
      if (eq == std::wstring_view::npos) continue;
      vars[std::wstring(kv.substr(0, eq))] = std::wstring(kv.substr(eq + 1));
    }
    FreeEnvironmentStringsW(env);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      vars[toWide(name)] = toWide(*value);
    } else {
      vars.erase(toWide(name));
    }
  }
  std::wstring block;
  for (const auto& [name, value] : vars) {
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

HANDLE makeKillOnCloseJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

}  // namespace omrel::devkit
