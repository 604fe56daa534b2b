#include "extension/status_message.h"

#include <cstdint>
#include <string>

#include "extension/frame.h"
#include "json/json.h"

namespace omrel {

Error sendStatus(ByteWriter& out, bool connected, std::string_view reason) {
  json::Object msg{{"type", std::string("status")}, {"connected", connected}};
  std::string payload;
  auto write = [&](std::string text) {
    if (text.empty()) {
      msg.erase("reason");
    } else {
      msg.insert_or_assign("reason", std::move(text));
    }
    payload.clear();
    return json::writeObject(msg, payload);
  };
  if (Error err = write(std::string(reason))) return err;

  // A reason can carry the daemon's own text (a refusal's message may be as
  // long as a whole daemon message), so one too long for a frame is cut
  // until the frame fits: a status frame is never refused for its size. Each
  // pass keeps the share of the reason that fits, judged by how much its
  // written form grew through escaping.
  if (payload.size() > maxFrameBytes) {
    const size_t full = payload.size();
    if (Error err = write(std::string(truncationMark))) return err;
    const size_t fixed = payload.size();  // the frame with only the mark for a reason
    const size_t budget = maxFrameBytes - fixed;
    std::string_view kept = reason;
    size_t written = full - (fixed - truncationMark.size());  // the reason's written size
    while (written > budget) {
      size_t cut = static_cast<size_t>(uint64_t{kept.size()} * budget / written);
      if (cut >= kept.size()) cut = kept.size() - 1;
      // Back to the first byte of a UTF-8 sequence, so no character is split.
      while (cut > 0 && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) --cut;
      kept = kept.substr(0, cut);
      if (Error err = write(std::string(kept).append(truncationMark))) return err;
      written = payload.size() - fixed;
    }
  }
  return writeFrame(out, payload);
}

}  // namespace omrel
