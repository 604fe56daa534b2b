// The control protocol as the daemon side speaks it: reading the bridge's
// requests and writing replies, error replies and delivery events, in the
// bridge's own JSON form (compact, members in ascending byte order).
//
// A request is one JSON object with an integer "id", a string "type" and its
// parameters beside them; ControlRequest keeps the whole object as a field
// map so that every parameter can be shown or checked. Pure functions,
// callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"

namespace omrel::devkit {

// The protocol version the bridge speaks and the lowest it accepts.
inline constexpr int64_t controlProtocolVersion = 2;
inline constexpr std::string_view deliverEventName = "browser.session.deliver";

// A message that is not a request: not a JSON object, or without an integer
// "id" or a string "type".
extern const Error& errNotARequest;

struct ControlRequest {
  int64_t id = 0;
  std::string type;
  json::FieldMap fields;  // every top-level member, "id" and "type" included
};

// Reads one request (the payload of one WebSocket message; the bridge ends
// each with a line feed, which JSON reading allows).
Result<ControlRequest> parseControlRequest(std::string message);

// {"id":id,"result":rawResult,"type":"result"}. rawResult must be one JSON value.
std::string resultReply(int64_t id, std::string_view rawResult);
// {"error":{"code":code,"message":message},"id":id,"type":"error"}
std::string errorReply(int64_t id, std::string_view code, std::string_view message);

// The event that pushes bundle (a JSON object) to the bridge: the bundle's
// members with "type" set to "event" and "event" to deliverEventName. Fails
// when bundle is not a JSON object.
Result<std::string> deliverEvent(std::string_view bundle);

// bundle (a JSON object) re-written compactly, with "handover_id" set to id
// when it has none. Fails when bundle is not a JSON object.
Result<std::string> withHandoverId(std::string_view bundle, std::string_view id);

// The number of items in a bundle or deliver message: the length of its
// "items" array; nullopt when it has no such array.
std::optional<size_t> bundleItemCount(std::string_view message);

// A string member of a field map, unescaped; empty when absent or not a string.
std::string stringMember(const json::FieldMap& fields, std::string_view name);

}  // namespace omrel::devkit
