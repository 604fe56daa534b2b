#include "daemon/link.h"

#include "daemon/protocol.h"
#include "platform/memory.h"

namespace omrel {

Result<int64_t> link::send(std::string_view typ, const json::Object& params) {
  std::lock_guard<std::mutex> lock(writeMu);
  ++nextID;
  std::string message;
  if (Error err = encodeRequest(nextID, typ, params, message)) return {0, err};
  ws->setWriteDeadline(deadlineAfter(writeTimeout));
  if (Error err = ws->writeText(message)) return {0, err};
  return {nextID, {}};
}

Result<std::string> link::exchange(std::string_view typ, const json::Object& params) {
  auto [id, err] = send(typ, params);
  if (err) return {{}, err};
  std::string message;
  for (;;) {
    if (Error rerr = ws->readMessage(message)) return {{}, rerr};
    auto [frame, perr] = parseWireFrame(message);
    if (perr) continue;                     // unparsable: ignored
    if (frame.Type == typeEvent) continue;  // events during the greeting are dropped
    if (frame.ID != id) continue;           // another request's reply
    return classifyReply(frame);
  }
}

Error link::sendApplied(std::string_view handoverID, int64_t applied, std::string_view errText) {
  return send(typeApplied, appliedParams(handoverID, applied, errText)).err;
}

void link::recycle(json::FieldMap&& ev) { stores.give(std::move(ev).releaseStore()); }

void link::releaseBuffers() {
  stores.clear();
  releaseFreeMemory();
}

void link::close() {
  stop.request_stop();
  ws->closeNow();
}

}  // namespace omrel
