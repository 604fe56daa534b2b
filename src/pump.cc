#include "pump.h"

#include <thread>

#include "nm.h"

namespace omrel {

std::shared_ptr<FrameChan> pumpFrames(std::stop_token ctx, ByteReader& in) {
  auto frames = std::make_shared<FrameChan>(0);
  // Detached on purpose: the process may end while the pump is blocked in a
  // read of standard input, and nothing needs to wait for it. The thread owns
  // its share of the channel, so no destructor races it.
  std::thread([frames, ctx = std::move(ctx), &in] {
    for (;;) {
      auto [payload, err] = readFrame(in);
      const bool last = static_cast<bool>(err);
      if (!frames->send(inFrame{std::move(payload), std::move(err)}, ctx)) break;
      if (last) break;
    }
    frames->close();
  }).detach();
  return frames;
}

}  // namespace omrel
