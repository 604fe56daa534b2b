// The Windows installer's custom action: writes the two host manifests of
// com.omrel.bridge into the install folder, with the absolute path of the
// installed omrel-bridge.exe and the extension ids given to msiexec as the
// CHROME_EXTENSION_IDS and FIREFOX_EXTENSION_IDS properties.
//
//   omrel-msi-manifests.exe INSTALLDIR CHROME_IDS FIREFOX_IDS
//
// Each id list is comma-separated and may be empty. An id that is not valid
// fails the action (exit status 1), and with it the installation, rather than
// leaving a manifest no browser accepts. The installer owns both files (they
// are in its File table with the build's default ids), so uninstalling
// removes them whatever this program wrote.
//
// Built for Windows only (cmake/packaging.cmake); run by msiexec, never by
// the bridge.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "platform/wide.h"
#include "platform/win32.h"

namespace {

using omrel::fromWide;

// 32 letters a to p.
bool isChromeId(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

// name@domain (name possibly empty) or a {GUID}, as add-on ids are.
bool isFirefoxId(std::string_view id) {
  if (id.empty() || id.size() > 255) return false;
  if (id.front() == '{') {
    if (id.size() < 3 || id.back() != '}') return false;
    for (char c : id.substr(1, id.size() - 2)) {
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != '-') return false;
    }
    return true;
  }
  const size_t at = id.find('@');
  if (at == std::string_view::npos || at + 1 == id.size()) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       c == '.' || c == '_' || c == '-';
    if (i == at) continue;
    if (!plain && !(i < at && c == '+')) return false;
  }
  return true;
}

// Splits "a, b,c" into its non-empty, trimmed items.
std::vector<std::string> splitIds(std::string_view list) {
  std::vector<std::string> ids;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) ids.emplace_back(item);
  }
  return ids;
}

std::string jsonArray(const std::vector<std::string>& items, std::string_view prefix,
                      std::string_view suffix) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    omrel::json::writeString(std::string(prefix) + items[i] + std::string(suffix), out);
  }
  out += ']';
  return out;
}

std::string manifest(const std::string& bridge, std::string_view listName,
                     const std::string& list) {
  const omrel::json::Object obj = {
      {"name", std::string("com.omrel.bridge")},
      {"description", std::string("omrel-bridge: relays session bundles between the omrel daemon "
                                  "and its browser extension")},
      {"path", bridge},
      {"type", std::string("stdio")},
      {std::string(listName), omrel::json::Raw{list}},
  };
  std::string out;
  if (const omrel::Error err = omrel::json::writeObject(obj, out); !err.ok()) {
    return {};
  }
  out += '\n';
  return out;
}

bool writeFile(const std::wstring& path, const std::string& content) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok =
      WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  const BOOL closed = CloseHandle(h);
  return ok && closed && written == content.size();
}

int fail(const std::string& what) {
  std::fprintf(stderr, "omrel-msi-manifests: %s\n", what.c_str());
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return fail("usage: omrel-msi-manifests INSTALLDIR CHROME_IDS FIREFOX_IDS");

  // The installer passes "[INSTALLDIR]." so that the folder's trailing
  // backslash does not escape the closing quote; the full path drops the dot.
  wchar_t full[32768];
  const DWORD n = GetFullPathNameW(argv[1], 32768, full, nullptr);
  if (n == 0 || n >= 32768) return fail("cannot resolve the install folder");
  std::wstring dir(full, n);
  while (!dir.empty() && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();

  const std::vector<std::string> chrome = splitIds(fromWide(argv[2]));
  const std::vector<std::string> firefox = splitIds(fromWide(argv[3]));
  for (const std::string& id : chrome) {
    if (!isChromeId(id)) return fail("CHROME_EXTENSION_IDS: not a Chromium extension id: " + id);
  }
  for (const std::string& id : firefox) {
    if (!isFirefoxId(id)) return fail("FIREFOX_EXTENSION_IDS: not a Firefox add-on id: " + id);
  }

  const std::string bridge = fromWide(dir + L"\\omrel-bridge.exe");
  const std::string chromium =
      manifest(bridge, "allowed_origins", jsonArray(chrome, "chrome-extension://", "/"));
  const std::string gecko = manifest(bridge, "allowed_extensions", jsonArray(firefox, "", ""));
  if (chromium.empty() || gecko.empty()) return fail("cannot make the manifests");
  if (!writeFile(dir + L"\\com.omrel.bridge.json", chromium))
    return fail("cannot write com.omrel.bridge.json");
  if (!writeFile(dir + L"\\com.omrel.bridge.firefox.json", gecko)) {
    return fail("cannot write com.omrel.bridge.firefox.json");
  }
  return 0;
}
