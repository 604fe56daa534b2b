#include "hostmanifest.h"

#include "json/json.h"

namespace omrel::setup {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isIdChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool isUuidId(std::string_view id) {
  // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
  if (id.size() != 38 || id.front() != '{' || id.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? id[i] != '-' : !isHex(id[i])) return false;
  }
  return true;
}

bool isEmailLikeId(std::string_view id) {
  const size_t at = id.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == id.size()) return false;
  const std::string_view name = id.substr(0, at), domain = id.substr(at + 1);
  for (char c : name) {
    if (!isIdChar(c)) return false;
  }
  // Labels separated by single dots: no leading, trailing or doubled dot.
  if (domain.front() == '.' || domain.back() == '.' ||
      domain.find("..") != std::string_view::npos) {
    return false;
  }
  for (char c : domain) {
    if (!isIdChar(c)) return false;  // also refuses a second '@'
  }
  return true;
}

const char* skipSpace(const char* p, const char* end) {
  while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  return p;
}

}  // namespace

bool isChromiumExtensionId(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

bool isFirefoxExtensionId(std::string_view id) {
  if (id.empty() || id.size() > 255) return false;
  return isUuidId(id) || isEmailLikeId(id);
}

std::string chromiumOrigin(std::string_view id) {
  return "chrome-extension://" + std::string(id) + "/";
}

std::string jsonArray(std::span<const std::string> items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    json::writeString(items[i], out);
  }
  out += ']';
  return out;
}

Result<std::string> manifestText(Family family, std::string_view bridgePath,
                                 std::span<const std::string> ids) {
  std::string allowed;
  if (family == Family::chromium) {
    std::vector<std::string> origins;
    for (const std::string& id : ids) origins.push_back(chromiumOrigin(id));
    allowed = jsonArray(origins);
  } else {
    allowed = jsonArray(ids);
  }
  const json::Object manifest = {
      {family == Family::chromium ? "allowed_origins" : "allowed_extensions", json::Raw{allowed}},
      {"description", std::string(hostDescription)},
      {"name", std::string(hostName)},
      {"path", std::string(bridgePath)},
      {"type", std::string("stdio")},
  };
  std::string out;
  if (Error err = json::writeObject(manifest, out)) return {{}, err};
  out += '\n';
  return {std::move(out), {}};
}

Result<std::string> jsonString(std::string_view raw) {
  if (raw.empty() || raw.front() != '"' || json::validate(raw))
    return {{}, Error::make("not a string")};
  // The reader unescapes strings only as members of an object.
  const std::string wrapped = "{\"s\":" + std::string(raw) + "}";
  std::string s;
  const json::Field fields[] = {json::text("s", &s)};
  if (Error err = json::readRecord(wrapped, fields)) return {{}, err};
  return {std::move(s), {}};
}

Result<std::vector<std::string>> jsonStringArray(std::string_view raw) {
  const Error notStrings = Error::make("not a list of strings");
  if (Error err = json::validate(raw)) return {{}, err};
  const char* p = skipSpace(raw.data(), raw.data() + raw.size());
  const char* end = raw.data() + raw.size();
  if (p == end || *p != '[') return {{}, notStrings};
  p = skipSpace(p + 1, end);
  std::vector<std::string> out;
  if (p != end && *p == ']') return {std::move(out), {}};
  for (;;) {
    // The text is valid JSON, so a string ends at the first quote that no
    // backslash escapes.
    if (p == end || *p != '"') return {{}, notStrings};
    const char* q = p + 1;
    while (q != end && *q != '"') q += *q == '\\' ? 2 : 1;
    if (q == end) return {{}, notStrings};
    auto s = jsonString(std::string_view(p, static_cast<size_t>(q + 1 - p)));
    if (s.err) return {{}, s.err};
    out.push_back(std::move(s.value));
    p = skipSpace(q + 1, end);
    if (p != end && *p == ']') return {std::move(out), {}};
    if (p == end || *p != ',') return {{}, notStrings};
    p = skipSpace(p + 1, end);
  }
}

}  // namespace omrel::setup
