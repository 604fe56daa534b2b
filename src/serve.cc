#include "serve.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "nm.h"

namespace omrel {

ServeResult serve(std::stop_token ctx, link& l, Chan<inFrame>& frames, ByteWriter& out,
                  const Logf& logf) {
  std::optional<ServeResult> result;
  Select sel;
  sel.recv(frames,
           [&](std::optional<inFrame> f) {
             if (!f || f->err) {
               if (f && !f->err.is(errEOF)) {
                 logf("native messaging input ended: " + f->err.text());
               }
               result = ServeResult{true, ""};
               return;
             }
             if (Error err = forwardApplied(l, f->raw)) result = ServeResult{false, err.text()};
           })
      .recv(l.events,
            [&](std::optional<json::FieldMap> ev) {
              // The reader never closes events; an empty optional cannot occur.
              if (!ev) return;
              if (Error err = forwardDeliver(l, *ev, out, logf)) result = ServeResult{true, ""};
            })
      .recv(l.done,
            [&](std::optional<Error> err) {
              result = ServeResult{false, err ? err->text() : std::string()};
            })
      .cancelled(ctx, [&] { result = ServeResult{true, ""}; });
  while (!result) sel.wait();
  return std::move(*result);
}

Error forwardDeliver(link& l, const json::FieldMap& ev, ByteWriter& out, const Logf& logf) {
  static constexpr std::string_view kType = "type";
  static constexpr std::string_view kDeliver = "\"deliver\"";
  std::vector<std::pair<std::string_view, std::string_view>> members;
  members.reserve(ev.size() + 1);
  bool typeAdded = false;
  for (const auto& [name, value] : ev) {
    if (name == "id" || name == "event" || name == kType) continue;
    if (!typeAdded && name > kType) {
      members.emplace_back(kType, kDeliver);
      typeAdded = true;
    }
    members.emplace_back(name, value);
  }
  if (!typeAdded) members.emplace_back(kType, kDeliver);

  std::string frame(frameHeaderBytes, '\0');
  Error err = json::writeMembers(members, frame);
  if (!err) err = writeFramedBuffer(out, frame);
  if (!err.is(errFrameTooLarge)) return err;

  // The hand-over id is read as a JSON string; absent, null or of another
  // type it is reported as the empty text.
  std::string handoverID;
  if (const std::string_view* raw = ev.find("handover_id")) {
    const json::Field fields[] = {json::text("v", &handoverID)};
    std::string wrapped = "{\"v\":";
    wrapped.append(*raw).push_back('}');
    if (json::readRecord(wrapped, fields)) handoverID.clear();
  }
  logf("a session bundle was too large for native messaging");
  (void)l.sendApplied(handoverID, 0, "session bundle is too large for native messaging");
  return {};
}

Error forwardApplied(link& l, std::string_view raw) {
  std::string type, handoverID, errText;
  int64_t applied = 0;
  const json::Field fields[] = {
      json::text("type", &type),
      json::text("handover_id", &handoverID),
      json::integer("applied", &applied),
      json::text("error", &errText),
  };
  if (json::readRecord(raw, fields)) return {};
  if (type != "applied" || handoverID.empty()) return {};
  return l.sendApplied(handoverID, applied, errText);
}

}  // namespace omrel
