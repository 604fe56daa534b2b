#include "extension/pump.h"

#include <optional>
#include <thread>
#include <utility>

#include "extension/frame.h"

namespace omrel {

namespace {

std::shared_ptr<FrameChan> startPump(std::stop_token ctx, ByteReader& in,
                                     std::optional<Logf> logf) {
  auto frames = std::make_shared<FrameChan>(0);
  // Detached on purpose: the process may end while the pump is blocked in a
  // read of standard input, and nothing needs to wait for it. The thread owns
  // its share of the channel, so no destructor races it.
  std::thread([frames, ctx = std::move(ctx), &in, logf] {
    for (;;) {
      auto [payload, err] = readFrame(in);
      if (err.is(errFrameDropped)) {
        if (logf) (*logf)("dropped a frame from the extension: out of memory");
        continue;
      }
      const bool last = static_cast<bool>(err);
      if (!frames->send(inFrame{std::move(payload), std::move(err)}, ctx)) break;
      if (last) break;
    }
    frames->close();
  }).detach();
  return frames;
}

}  // namespace

std::shared_ptr<FrameChan> pumpFrames(std::stop_token ctx, ByteReader& in) {
  return startPump(std::move(ctx), in, std::nullopt);
}

std::shared_ptr<FrameChan> pumpFrames(std::stop_token ctx, ByteReader& in, Logf logf) {
  return startPump(std::move(ctx), in, logf);
}

}  // namespace omrel
