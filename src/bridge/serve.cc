#include "bridge/serve.h"

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/ignored_frame.h"
#include "extension/frame.h"
#include "platform/memory.h"

namespace omrel {

ServeResult serve(std::stop_token ctx, link& l, FrameChan& frames, ByteWriter& out,
                  const Logf& logf) {
  std::optional<ServeResult> result;
  ByteBuffer frame;                // kept between bundles: no fresh buffer for each frame
  bool holding = false;            // buffers are kept for bundles (frame, l.stores)
  Select::Clock::time_point last;  // when the last bundle was written
  frame.limitGrowth(keptBufferBytes);
  auto onFrame = [&](std::optional<inFrame> f) {
    if (!f || f->err) {
      if (f && !f->err.is(errEOF)) {
        logf("native messaging input ended: " + f->err.text());
      }
      result = ServeResult{true, ""};
      return;
    }
    if (logf.explainsIgnored()) {
      if (std::string why = whyIgnored(f->raw); !why.empty()) {
        logf("ignored a frame from the extension: " + why);
      }
    }
    if (Error err = forwardApplied(l, f->raw)) result = ServeResult{false, err.text()};
  };
  auto onEvent = [&](std::optional<json::FieldMap> ev) {
    // The reader never closes events; an empty optional cannot occur.
    if (!ev) return;
    if (Error err = forwardDeliver(l, *ev, out, logf, frame)) {
      result = ServeResult{true, ""};
    }
    // The packed buffer goes back to the reader for a later map.
    l.stores.give(std::move(*ev).releaseStore());
    holding = true;
    last = Select::Clock::now();
  };
  auto onDone = [&](std::optional<Error> err) {
    result = ServeResult{false, err ? err->text() : std::string()};
  };
  auto onCancel = [&] { result = ServeResult{true, ""}; };
  // The four sources, for the plain wait and for the wait with the release
  // deadline alike.
  auto sources = [&](Select& s) -> Select& {
    return s.recv(frames, onFrame)
        .recv(l.events, onEvent)
        .recv(l.done, onDone)
        .cancelled(ctx, onCancel);
  };
  Select sel;
  sources(sel);
  while (!result) {
    if (!holding) {
      sel.wait();
      continue;
    }
    // Buffers are kept: the same wait, with a deadline quietRelease after
    // the last bundle. When it passes with no bundle since, the link is quiet
    // and the buffers go back; under traffic it is set again once per
    // quietRelease, for the bundle last written then.
    const Select::Clock::time_point releaseAt = last + quietRelease;
    bool passed = false;
    Select quiet;
    sources(quiet).deadline(releaseAt, [&] { passed = true; });
    while (!result && !passed) quiet.wait();
    if (passed && last + quietRelease <= releaseAt) {
      frame.release();
      l.stores.clear();
      releaseFreeMemory();
      holding = false;
    }
  }
  return std::move(*result);
}

namespace {

// The hand-over id of ev, read as a JSON string; absent, null or of another
// type it is the empty text.
std::string handoverOf(const json::FieldMap& ev) {
  const auto raw = ev.find("handover_id");
  return raw ? json::readString(*raw).value_or("") : std::string();
}

}  // namespace

Error forwardDeliver(link& l, const json::FieldMap& ev, ByteWriter& out, const Logf& logf) {
  ByteBuffer frame;
  return forwardDeliver(l, ev, out, logf, frame);
}

Error forwardDeliver(link& l, const json::FieldMap& ev, ByteWriter& out, const Logf& logf,
                     ByteBuffer& frame) {
  // The map's values were checked when the event was read, so they are only
  // compacted; the frame is encoded straight after its header's room.
  static constexpr std::string_view drop[] = {"id", "event"};
  static constexpr std::pair<std::string_view, std::string_view> set[] = {{"type", "\"deliver\""}};
  Error err;
  try {
    frame.resizeForOverwrite(frameHeaderBytes);  // room, filled in by writeFramedBuffer
    err = json::writeFieldMap(ev, drop, set, frame);
    if (!err) err = writeFramedBuffer(out, std::span<char>(frame.data(), frame.size()));
    if (frame.capacity() > keptBufferBytes) frame.release();
  } catch (const std::bad_alloc&) {
    // The frame could not be built: it is dropped, and the daemon told.
    frame.release();
    logf("dropped a session bundle: out of memory");
    try {
      (void)l.sendApplied(handoverOf(ev), 0, "the bridge ran out of memory for the session bundle");
    } catch (const std::bad_alloc&) {
    }
    return {};
  }
  if (!err.is(errFrameTooLarge)) return err;

  logf("a session bundle was too large for native messaging");
  (void)l.sendApplied(handoverOf(ev), 0, "session bundle is too large for native messaging");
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
