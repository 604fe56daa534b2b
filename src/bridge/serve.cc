#include "bridge/serve.h"

#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/ignored_frame.h"
#include "bridge/quiet_timer.h"
#include "extension/applied_report.h"
#include "extension/frame.h"

namespace omrel {

namespace {

// The relay loop while one link is up: the four sources it waits on, the
// frame buffer it keeps from one bundle to the next, and when it gives the
// buffers kept for bundles back. Main task.
class Relay {
 public:
  Relay(std::stop_token ctx, link& l, FrameChan& frames, ByteWriter& out, const Logf& logf)
      : ctx_(std::move(ctx)), l_(l), frames_(frames), out_(out), logf_(logf) {
    frame_.limitGrowth(keptBufferBytes);
  }

  ServeResult run() {
    Select sel;
    sources(sel);
    while (!result_) {
      if (quiet_.holding()) {
        waitForRelease();
      } else {
        sel.wait();
      }
    }
    return std::move(*result_);
  }

 private:
  void onFrame(std::optional<inFrame> f) {
    if (!f || f->err) {
      if (f && !f->err.is(errEOF)) logf_("native messaging input ended: " + f->err.text());
      result_ = ServeResult::extensionGone();
      return;
    }
    if (logf_.explainsIgnored()) {
      if (std::string why = whyIgnored(f->raw); !why.empty()) {
        logf_("ignored a frame from the extension: " + why);
      }
    }
    if (Error err = forwardApplied(l_, f->raw)) result_ = ServeResult::daemonLost(err.text());
  }

  void onEvent(std::optional<json::FieldMap> ev) {
    // The reader never closes events; an empty optional cannot occur.
    if (!ev) return;
    if (Error err = forwardDeliver(l_, *ev, out_, logf_, frame_)) {
      result_ = ServeResult::extensionGone();
    }
    l_.recycle(std::move(*ev));
    quiet_.bundle(Select::Clock::now());
  }

  void onDone(std::optional<Error> err) {
    result_ = ServeResult::daemonLost(err ? err->text() : std::string());
  }

  // The four sources, for the plain wait and for the wait with the release
  // time alike.
  Select& sources(Select& s) {
    return s.recv(frames_, [this](std::optional<inFrame> f) { onFrame(std::move(f)); })
        .recv(l_.events, [this](std::optional<json::FieldMap> ev) { onEvent(std::move(ev)); })
        .recv(l_.done, [this](std::optional<Error> err) { onDone(std::move(err)); })
        .cancelled(ctx_, [this] { result_ = ServeResult::extensionGone(); });
  }

  // Buffers are kept: the same wait, until the release time quietRelease
  // after the last bundle. When it passes with no bundle since, the link is
  // quiet and the buffers go back.
  void waitForRelease() {
    bool passed = false;
    Select quiet;
    sources(quiet).deadline(quiet_.arm(), [&] { passed = true; });
    while (!result_ && !passed) quiet.wait();
    if (passed && quiet_.quietSinceArmed()) {
      frame_.release();
      l_.releaseBuffers();
    }
  }

  const std::stop_token ctx_;
  link& l_;
  FrameChan& frames_;
  ByteWriter& out_;
  const Logf& logf_;
  std::optional<ServeResult> result_;
  ByteBuffer frame_;  // kept between bundles: no fresh buffer for each frame
  QuietTimer quiet_{quietRelease};
};

// The hand-over id of ev, read as a JSON string; absent, null or of another
// type it is the empty text.
std::string handoverOf(const json::FieldMap& ev) {
  const auto raw = ev.find("handover_id");
  return raw ? json::readString(*raw).value_or("") : std::string();
}

// Encodes ev's deliver message straight after a frame header's room in frame
// and writes it as one frame. The map's values were checked when the event
// was read, so they are only compacted.
Error writeDeliver(const json::FieldMap& ev, ByteWriter& out, ByteBuffer& frame) {
  static constexpr std::string_view drop[] = {"id", "event"};
  static constexpr std::pair<std::string_view, std::string_view> set[] = {{"type", "\"deliver\""}};
  frame.resizeForOverwrite(frameHeaderBytes);  // room, filled in by writeFramedBuffer
  Error err = json::writeFieldMap(ev, drop, set, frame);
  if (!err) err = writeFramedBuffer(out, std::span<char>(frame.data(), frame.size()));
  if (frame.capacity() > keptBufferBytes) frame.release();
  return err;
}

}  // namespace

ServeResult serve(std::stop_token ctx, link& l, FrameChan& frames, ByteWriter& out,
                  const Logf& logf) {
  return Relay(std::move(ctx), l, frames, out, logf).run();
}

Error forwardDeliver(link& l, const json::FieldMap& ev, ByteWriter& out, const Logf& logf) {
  ByteBuffer frame;
  return forwardDeliver(l, ev, out, logf, frame);
}

Error forwardDeliver(link& l, const json::FieldMap& ev, ByteWriter& out, const Logf& logf,
                     ByteBuffer& frame) {
  Error err;
  bool outOfMemory = false;
  try {
    err = writeDeliver(ev, out, frame);
  } catch (const std::bad_alloc&) {
    // The frame could not be built: the one place the relay loop turns an
    // allocation failure into an outcome. The bundle is dropped and its
    // memory given back; what fails after this is the main task's to handle.
    frame.release();
    outOfMemory = true;
  }
  if (outOfMemory) {
    logf("dropped a session bundle: out of memory");
    (void)l.sendApplied(handoverOf(ev), 0, "the bridge ran out of memory for the session bundle");
    return {};
  }
  if (!err.is(errFrameTooLarge)) return err;

  logf("a session bundle was too large for native messaging");
  (void)l.sendApplied(handoverOf(ev), 0, "session bundle is too large for native messaging");
  return {};
}

Error forwardApplied(link& l, std::string_view raw) {
  AppliedReport report;
  const auto fields = report.fields();
  if (json::readRecord(raw, fields)) return {};
  if (report.type != "applied" || report.handoverID.empty()) return {};
  return l.sendApplied(report.handoverID, report.applied, report.error);
}

}  // namespace omrel
