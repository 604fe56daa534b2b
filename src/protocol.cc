#include "protocol.h"

namespace omrel {

const Error errRefusedWithoutReason = Error::make("the daemon refused without saying why");

Result<wireFrame> parseWireFrame(std::string_view message) {
  wireFrame f;
  wireError e;
  bool hasErr = false;
  const json::Field errFields[] = {json::text("code", &e.Code), json::text("message", &e.Message)};
  const json::Field fields[] = {
      json::integer("id", &f.ID),       json::text("type", &f.Type),
      json::text("event", &f.Event),    json::raw("result", &f.Res),
      json::object("error", &hasErr, errFields),
  };
  if (Error err = json::readRecord(message, fields)) return {{}, err};
  if (hasErr) f.Err = std::move(e);
  return {std::move(f), {}};
}

Result<std::string> classifyReply(const wireFrame& reply) {
  if (reply.Err) {
    std::string text;
    text.append(reply.Err->Code).append(": ").append(reply.Err->Message);
    return {{}, Error::make(std::move(text))};
  }
  if (reply.Type == typeError) return {{}, errRefusedWithoutReason};
  return {reply.Res, {}};
}

Error encodeRequest(int64_t id, std::string_view typ, const json::Object& params, std::string& out) {
  json::Object request = params;
  request.try_emplace("id", id);
  request.try_emplace("type", std::string(typ));
  if (Error err = json::writeObject(request, out)) return err;
  out += '\n';
  return {};
}

json::Object helloParams() {
  static const std::string protocols = std::string("[").append(std::to_string(controlProtocol)).append("]");
  return {{"client", std::string("omrel-bridge")}, {"protocols", json::Raw{protocols}}};
}

json::Object attachParams(const attachInfo& info) {
  return {{"browser", info.Browser},
          {"extension_version", info.ExtensionVersion},
          {"user_agent", info.UserAgent}};
}

json::Object appliedParams(std::string_view handoverID, int64_t applied, std::string_view errText) {
  json::Object p{{"handover_id", std::string(handoverID)}, {"applied", applied}};
  if (!errText.empty()) p.emplace("error", std::string(errText));
  return p;
}

}  // namespace omrel
