#include "control.h"

#include <map>
#include <utility>
#include <vector>

namespace omrel::devkit {

const Error& errNotARequest = Error::keep(
    Error::make("not a control-protocol request (a JSON object with an integer \"id\" and a "
                "string \"type\")"));

namespace {

// The members of a JSON object text, in ascending byte order of their names.
Result<std::map<std::string, std::string, std::less<>>> objectMembers(std::string_view text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') {
    return {{}, Error::make("a bundle must be a JSON object")};
  }
  auto [fields, err] = json::readFieldMap(std::string(text));
  if (err) return {{}, Error::wrap("a bundle must be a JSON object: ", err)};
  std::map<std::string, std::string, std::less<>> members;
  for (const auto& [name, value] : fields) members[std::string(name)] = std::string(value);
  return {std::move(members), {}};
}

Result<std::string> writeSorted(const std::map<std::string, std::string, std::less<>>& members) {
  std::vector<std::pair<std::string_view, std::string_view>> sorted(members.begin(), members.end());
  std::string out;
  Error err = json::writeMembers(sorted, out);
  return {std::move(out), err};
}

std::string quoted(std::string_view s) {
  std::string out;
  json::writeString(s, out);
  return out;
}

}  // namespace

Result<ControlRequest> parseControlRequest(std::string message) {
  ControlRequest req;
  auto [fields, err] = json::readFieldMap(std::move(message));
  if (err) return {{}, Error::wrap("", errNotARequest, ": " + err.text())};
  req.fields = std::move(fields);
  const auto id = req.fields.find("id");
  const auto type = req.fields.find("type");
  // Both must be there with the right JSON type; null does not count.
  if (!id || !type || *id == "null" || *type == "null") {
    return {{}, errNotARequest};
  }
  const std::string envelope =
      "{\"id\":" + std::string(*id) + ",\"type\":" + std::string(*type) + "}";
  const json::Field record[] = {json::integer("id", &req.id), json::text("type", &req.type)};
  if (json::readRecord(envelope, record)) return {{}, errNotARequest};
  return {std::move(req), {}};
}

std::string resultReply(int64_t id, std::string_view rawResult) {
  std::string out;
  json::Object reply = {{"id", id}, {"result", json::Raw{rawResult}}, {"type", "result"}};
  if (json::writeObject(reply, out)) {
    out.clear();
    (void)json::writeObject({{"id", id}, {"result", json::Raw{"null"}}, {"type", "result"}}, out);
  }
  return out;
}

std::string errorReply(int64_t id, std::string_view code, std::string_view message) {
  std::string error = "{\"code\":" + quoted(code) + ",\"message\":" + quoted(message) + "}";
  std::string out;
  (void)json::writeObject({{"error", json::Raw{error}}, {"id", id}, {"type", "error"}}, out);
  return out;
}

Result<std::string> deliverEvent(std::string_view bundle) {
  auto [members, err] = objectMembers(bundle);
  if (err) return {{}, err};
  members["event"] = quoted(deliverEventName);
  members["type"] = quoted("event");
  return writeSorted(members);
}

Result<std::string> withHandoverId(std::string_view bundle, std::string_view id) {
  auto [members, err] = objectMembers(bundle);
  if (err) return {{}, err};
  if (members.find("handover_id") == members.end()) members["handover_id"] = quoted(id);
  return writeSorted(members);
}

std::string stringMember(const json::FieldMap& fields, std::string_view name) {
  const auto raw = fields.find(name);
  if (!raw) return {};
  std::string object = "{\"v\":" + std::string(*raw) + "}";
  std::string value;
  const json::Field record[] = {json::text("v", &value)};
  if (json::readRecord(object, record)) return {};
  return value;
}

std::optional<size_t> bundleItemCount(std::string_view message) {
  std::string items;
  const json::Field record[] = {json::raw("items", &items)};
  if (json::readRecord(message, record) || items.empty() || items.front() != '[') return {};
  // items is one valid JSON array: count the commas at its own level, outside
  // nested values and strings.
  size_t depth = 0, commas = 0;
  bool inString = false, escaped = false, empty = true;
  for (char c : items) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (depth == 1 && c != ']') empty = false;
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 1) {
      ++commas;
    }
  }
  return empty ? 0 : commas + 1;
}

}  // namespace omrel::devkit
