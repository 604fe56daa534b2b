#include "hello.h"

#include <cstdint>
#include <string>

#include "json.h"
#include "nm.h"

namespace omrel {

const Error& errNotHello = Error::keep(Error::make("the first message from the extension must be hello"));

Result<std::optional<attachInfo>> awaitHello(FrameChan& frames) {
  std::optional<inFrame> first = frames.recv();
  if (!first || first->err.is(errEOF)) return {std::nullopt, {}};
  if (first->err) return {std::nullopt, first->err};

  std::string type;
  attachInfo info;
  const json::Field fields[] = {
      json::text("type", &type),
      json::text("browser", &info.Browser),
      json::text("extension_version", &info.ExtensionVersion),
      json::text("user_agent", &info.UserAgent),
  };
  // Member names match without regard to case; the value of "type" must be
  // exactly "hello".
  if (json::readRecord(first->raw, fields) || type != "hello") return {std::nullopt, errNotHello};
  if (info.Browser.empty()) info.Browser = "chrome";
  return {std::move(info), {}};
}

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
