// The extension ids the Windows installer takes as the CHROME_EXTENSION_IDS
// and FIREFOX_EXTENSION_IDS properties: a comma-separated list of each kind,
// and what makes one id valid. Shared by the installer's two custom actions
// (msi_check.cc checks them before anything is installed or removed,
// msi_manifests.cc writes them into the manifests). Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace omrel::msi {

// 32 letters a to p.
inline bool isChromeId(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

// name@domain (name possibly empty) or a {GUID}, as add-on ids are.
inline bool isFirefoxId(std::string_view id) {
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
inline std::vector<std::string> splitIds(std::string_view list) {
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

// The first id of the list that is not valid, with what it should be; empty
// when all are.
inline std::string firstFault(std::string_view chromeList, std::string_view firefoxList) {
  for (const std::string& id : splitIds(chromeList)) {
    if (!isChromeId(id))
      return "CHROME_EXTENSION_IDS: \"" + id +
             "\" is not a Chromium extension id (32 letters from a to p)";
  }
  for (const std::string& id : splitIds(firefoxList)) {
    if (!isFirefoxId(id))
      return "FIREFOX_EXTENSION_IDS: \"" + id +
             "\" is not a Firefox add-on id (name@example.org or {GUID})";
  }
  return {};
}

}  // namespace omrel::msi
