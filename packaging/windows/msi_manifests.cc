// The Windows installer's custom action: writes the two host manifests of
// com.omrel.bridge into the install folder, with the absolute path of the
// installed omrel-bridge.exe and the extension ids given to msiexec as the
// CHROME_EXTENSION_IDS and FIREFOX_EXTENSION_IDS properties.
//
//   omrel-msi-manifests.exe INSTALLDIR CHROME_IDS FIREFOX_IDS
//
// Each id list is comma-separated and may be empty. The installer checks the
// ids before it changes anything (msi_check.cc); an id that is not valid
// still fails this action (exit status 1) rather than leaving a manifest no
// browser accepts. Linked for the GUI subsystem, so that the installer's
// running it opens no console window. The installer owns both files (they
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
#include "extension_ids.h"
#include "json/json.h"
#include "platform/wide.h"
#include "platform/win32.h"

namespace {

using omrel::fromWide;
using omrel::msi::splitIds;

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
  if (const std::string fault = omrel::msi::firstFault(fromWide(argv[2]), fromWide(argv[3]));
      !fault.empty()) {
    return fail(fault);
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
