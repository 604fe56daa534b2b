#include "daemon/protocol.h"

namespace omrel {

const Error& errRefusedWithoutReason =
    Error::keep(Error::make("the daemon refused without saying why"));

namespace {

// The fields every daemon message is read into, pointing into one wireFrame.
class WireFields {
 public:
  explicit WireFields(wireFrame& f)
      : f_(f),
        errFields_{json::text("code", &e_.Code), json::text("message", &e_.Message)},
        fields_{json::integer("id", &f.ID), json::text("type", &f.Type),
                json::text("event", &f.Event), json::raw("result", &f.Res),
                json::object("error", &hasErr_, errFields_)} {}
  WireFields(const WireFields&) = delete;
  WireFields& operator=(const WireFields&) = delete;

  std::span<const json::Field> fields() const { return fields_; }
  // Moves the error object into the frame when the message had one.
  void finish() {
    if (hasErr_) f_.Err = std::move(e_);
  }

 private:
  wireFrame& f_;
  wireError e_;
  bool hasErr_ = false;
  json::Field errFields_[2];
  json::Field fields_[5];
};

}  // namespace

Result<wireFrame> parseWireFrame(std::string_view message) {
  wireFrame f;
  WireFields w(f);
  if (Error err = json::readRecord(message, w.fields())) return {{}, err};
  w.finish();
  return {std::move(f), {}};
}

namespace {

// Either kind of message: a view that is copied or a buffer that may be taken.
template <class Message>
Result<wireMessage> parseWire(Message& message, BufferPool* stores) {
  wireMessage m;
  WireFields w(m.frame);
  auto [fields, err] = json::readFieldMap(message, w.fields(), stores);
  if (err) return {{}, err};
  w.finish();
  m.fields = std::move(fields);
  return {std::move(m), {}};
}

}  // namespace

Result<wireMessage> parseWireMessage(std::string_view message, BufferPool* stores) {
  return parseWire(message, stores);
}

Result<wireMessage> parseWireMessage(ByteBuffer& message, BufferPool* stores) {
  return parseWire(message, stores);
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

Error encodeRequest(int64_t id, std::string_view typ, const json::Object& params,
                    std::string& out) {
  json::Object request = params;
  request.try_emplace("id", id);
  request.try_emplace("type", std::string(typ));
  if (Error err = json::writeObject(request, out)) return err;
  out += '\n';
  return {};
}

json::Object helloParams() {
  static const std::string protocols =
      std::string("[").append(std::to_string(controlProtocol)).append("]");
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
