#include "daemon/link.h"

#include "base/clock.h"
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
    progress.answered(id);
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

void link::closeInOrder() {
  const Deadline until = deadlineAfter(drainTimeout);
  int64_t sent;
  {
    std::lock_guard<std::mutex> lock(writeMu);
    sent = nextID;
  }
  // The reader task stays the connection's only reader: it reads on until
  // the daemon's end of the stream, noting answers, dropping the rest.
  stop.request_stop();
  // A daemon may stop handling requests once it sees the end of the stream
  // (its answer to one cannot be sent then): it sees it only when each has
  // been answered.
  progress.waitAnswered(sent, until);
  ws->finishSending();
  progress.waitEnded(until);
  ws->closeNow();
}

void ReadProgress::answered(int64_t id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (id <= answered_) return;
    answered_ = id;
  }
  changed_.notify_all();
}

void ReadProgress::ended() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
  }
  changed_.notify_all();
}

void ReadProgress::waitAnswered(int64_t id, Deadline deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait_until(lock, deadline, [&] { return ended_ || answered_ >= id; });
}

void ReadProgress::waitEnded(Deadline deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait_until(lock, deadline, [&] { return ended_; });
}

}  // namespace omrel
