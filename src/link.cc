#include "link.h"

#include <utility>

#include "clock.h"
#include "protocol.h"

namespace omrel {

link::link(std::unique_ptr<WebSocket> conn) : ws(std::move(conn)) {}

link::~link() {
  if (reader_.joinable()) {
    close();
    reader_.join();
  }
}

Result<int64_t> link::send(std::string_view typ, const json::Object& params) {
  std::lock_guard<std::mutex> lock(writeMu);
  ++nextID;
  auto request = encodeRequest(nextID, typ, params);
  if (request.err) return {0, request.err};
  ws->setWriteDeadline(deadlineAfter(writeTimeout));
  if (Error err = ws->writeText(request.value)) return {0, err};
  return {nextID, {}};
}

Result<std::string> link::exchange(std::string_view typ, const json::Object& params) {
  auto sent = send(typ, params);
  if (sent.err) return {{}, sent.err};
  std::string message;
  for (;;) {
    if (Error err = ws->readMessage(message)) return {{}, err};
    wireFrame f;
    if (parseWireFrame(message, f)) continue;
    if (f.Type == "event") continue;  // events during the greeting are dropped
    if (f.ID != sent.value) continue;
    return classifyReply(f);
  }
}

Error link::sendApplied(std::string_view handoverID, int64_t applied, std::string_view errText) {
  json::Object params = {
      {"handover_id", std::string(handoverID)},
      {"applied", applied},
  };
  if (!errText.empty()) params.emplace("error", std::string(errText));
  return send("browser.session.applied", params).err;
}

void link::close() {
  stop.request_stop();
  ws->closeNow();
}

void link::startReader(Logf logf) {
  reader_ = std::thread([this, logf] { read(logf); });
}

void link::read(Logf logf) {
  const std::stop_token released = stop.get_token();
  for (;;) {
    // Each message gets a buffer of its own: a delivery event keeps it.
    std::string message;
    if (Error err = ws->readMessage(message)) {
      (void)done.send(err);  // room for one value, and nothing else writes it
      return;
    }
    wireFrame f;
    if (parseWireFrame(message, f)) continue;
    if (f.Type == "event" && f.Event == "browser.session.deliver") {
      auto ev = json::readFieldMap(std::move(message));
      if (ev.err) continue;
      if (!events.send(std::move(ev.value), released)) return;
      continue;
    }
    if (f.Type == "error" && f.HasErr) logf("daemon refused a request: " + f.ErrCode);
  }
}

}  // namespace omrel
