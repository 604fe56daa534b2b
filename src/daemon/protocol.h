// The control protocol spoken with the daemon: the request envelope, the
// record every daemon message is read into (wireFrame), the rule that turns a
// reply into a result or an error, and the names and parameters of the
// requests the bridge sends. Formats only; the link (link.h) sends and
// matches. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/attach_info.h"
#include "base/error.h"
#include "json/json.h"

namespace omrel {

// The protocol version the bridge speaks and the lowest it accepts.
inline constexpr int64_t controlProtocol = 2;
// The largest daemon message, counted over all its frames (16 MiB).
inline constexpr uint64_t maxDaemonFrame = 16777216;

// Request names and the one event the bridge acts on.
inline constexpr std::string_view typeHello = "hello";
inline constexpr std::string_view typeAttach = "browser.bridge.attach";
inline constexpr std::string_view typeApplied = "browser.session.applied";
inline constexpr std::string_view typeEvent = "event";
inline constexpr std::string_view typeError = "error";
inline constexpr std::string_view eventDeliver = "browser.session.deliver";

// The "error" object of a daemon message.
struct wireError {
  std::string Code;     // "code"
  std::string Message;  // "message"
};

// Every daemon message is read into this; other keys are ignored.
struct wireFrame {
  int64_t ID = 0;                // "id": for replies, the id of the request answered
  std::string Type;              // "type": "event", "error", or anything else for a reply
  std::string Event;             // "event": the event name, for type "event"
  std::string Res;               // "result": raw JSON, kept unparsed; empty when absent
  std::optional<wireError> Err;  // "error": present when the message has an error object
};

// Reads a daemon message. Fails for anything that is not a JSON object (or
// null) and for a known key whose value has the wrong JSON type; such a
// message is ignored by every reader.
[[nodiscard]] Result<wireFrame> parseWireFrame(std::string_view message);

// A daemon message read both ways at once: the wire record, with exactly
// parseWireFrame's rules and failures, and the field map of the same text
// (what a delivery event is passed on as).
struct wireMessage {
  wireFrame frame;
  json::FieldMap fields;
};

// parseWireFrame and json::readFieldMap in one pass over the message; the
// result holds a copy of the message. Fails exactly when parseWireFrame
// would. The copy's buffer may come from stores (see readFieldMap).
[[nodiscard]] Result<wireMessage> parseWireMessage(std::string_view message,
                                                   BufferPool* stores = nullptr);
// The same, the map taking message's buffer itself when it may (see
// readFieldMap): message is then left empty, with no capacity.
[[nodiscard]] Result<wireMessage> parseWireMessage(ByteBuffer& message, BufferPool* stores);

// "the daemon refused without saying why": an error reply with no error object.
extern const Error& errRefusedWithoutReason;

// A reply to the awaited request: an error reply ("type" "error" or an error
// object present) becomes an error, "code: message" when the object is there;
// anything else is a success whose value is the raw "result".
[[nodiscard]] Result<std::string> classifyReply(const wireFrame& reply);

// Appends the request as written: one flat object of "id", "type" and the
// parameters (a parameter named "id" or "type" replaces the envelope's), in
// compact JSON with the keys in ascending order, then a line feed. Fails,
// leaving out unchanged, when a parameter holds a raw value that is not JSON.
[[nodiscard]] Error encodeRequest(int64_t id, std::string_view typ, const json::Object& params,
                                  std::string& out);

// The parameters of "hello": "protocols" [2] and "client" "omrel-bridge".
json::Object helloParams();
// The parameters of "browser.bridge.attach": all three texts, empty ones too.
json::Object attachParams(const attachInfo& info);
// The parameters of "browser.session.applied"; "error" only when errText is
// not empty.
json::Object appliedParams(std::string_view handoverID, int64_t applied, std::string_view errText);

}  // namespace omrel
