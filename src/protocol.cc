#include "protocol.h"

namespace omrel {

Error parseWireFrame(std::string_view message, wireFrame& out) {
  const json::Field errFields[] = {
      json::text("code", &out.ErrCode),
      json::text("message", &out.ErrMessage),
  };
  const json::Field fields[] = {
      json::integer("id", &out.ID),     json::text("type", &out.Type),
      json::text("event", &out.Event),  json::raw("result", &out.Res),
      json::object("error", &out.HasErr, errFields),
  };
  return json::readRecord(message, fields);
}

Result<std::string> encodeRequest(int64_t id, std::string_view typ, const json::Object& params) {
  json::Object obj = params;
  obj.try_emplace("id", id);
  obj.try_emplace("type", std::string(typ));
  std::string text;
  if (Error err = json::writeObject(obj, text)) return {{}, err};
  text.push_back('\n');
  return {std::move(text), {}};
}

Result<std::string> classifyReply(const wireFrame& reply) {
  if (reply.Type == "error" || reply.HasErr) {
    if (!reply.HasErr) return {{}, Error::make("the daemon refused without saying why")};
    return {{}, Error::make(reply.ErrCode + ": " + reply.ErrMessage)};
  }
  return {reply.Res, {}};
}

}  // namespace omrel
