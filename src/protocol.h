// The control protocol spoken with the daemon: the request envelope, the
// record every daemon message is parsed into, and the rule that classifies a
// reply. Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "json.h"

namespace omrel {

// The protocol version the bridge speaks and the lowest it accepts.
inline constexpr int64_t controlProtocol = 2;

// Every message from the daemon, as far as the bridge reads it.
struct wireFrame {
  int64_t ID = 0;
  std::string Type;
  std::string Event;
  std::string Res;  // the raw "result"; empty when absent
  bool HasErr = false;
  std::string ErrCode;
  std::string ErrMessage;
};

// Parses a daemon message. Fails for anything that is not a JSON object (or
// null) and for a known key with a value of the wrong type; such a message is
// ignored by every reader.
[[nodiscard]] Error parseWireFrame(std::string_view message, wireFrame& out);

// The request envelope as written: {"id":id,"type":typ} with every parameter
// at top level beside them (a parameter named "id" or "type" would replace
// the envelope's), compact with sorted keys, followed by one line feed.
[[nodiscard]] Result<std::string> encodeRequest(int64_t id, std::string_view typ,
                                                const json::Object& params);

// The outcome of a reply: the error of an error reply ("type" "error" or an
// "error" object present), else success with the raw result.
[[nodiscard]] Result<std::string> classifyReply(const wireFrame& reply);

}  // namespace omrel
