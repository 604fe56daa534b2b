// The relay loop that joins the extension and the daemon while a link is up.
// serve runs on the main task, the only writer of standard output; it reads
// frames from the input pump and delivery events from the link's reader task
// and never reads the WebSocket itself. It does not close the link: the
// supervisor does that after serve returns.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytebuf.h"
#include "base/byteio.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/link.h"
#include "extension/pump.h"
#include "json/json.h"
#include "sync/chan.h"

namespace omrel {

struct ServeResult {
  // The extension side has ended (or the run was cancelled): the whole run
  // stops.
  static ServeResult extensionGone() { return {true, {}}; }
  // The daemon connection was lost, for reason.
  static ServeResult daemonLost(std::string reason) { return {false, std::move(reason)}; }

  // True: the extension side has ended (or the run was cancelled) and the
  // whole run stops; reason is then empty. False: the daemon connection was
  // lost, and reason says why.
  bool closed = false;
  std::string reason;
};

// How long the relay loop waits with no bundle before it gives back the
// buffers it keeps for bundles (its frame buffer, the link's stores) and the
// allocator's unused memory: a link quiet this long is between bursts.
inline constexpr auto quietRelease = std::chrono::seconds(2);

// Relays until the extension side ends, the daemon connection is lost or ctx
// is cancelled, taking whichever of the four sources is ready first.
ServeResult serve(std::stop_token ctx, link& l, FrameChan& frames, ByteWriter& out,
                  const Logf& logf);

// Writes one delivery event to the extension as a "deliver" message: every
// member but "id" and "event", "type" set to "deliver". A bundle whose
// message would exceed the frame limit is reported to the daemon as applied 0
// with an error instead. Fails only when standard output fails. For tests
// only: the relay loop keeps its frame buffer (below).
[[nodiscard]] Error forwardDeliver(link& l, const json::FieldMap& ev, ByteWriter& out,
                                   const Logf& logf);
// The same, building the frame in frame, a buffer the caller keeps from one
// bundle to the next (its contents on entry do not matter). A buffer grown
// above keptBufferBytes is given back before returning.
[[nodiscard]] Error forwardDeliver(link& l, const json::FieldMap& ev, ByteWriter& out,
                                   const Logf& logf, ByteBuffer& frame);

// Passes an "applied" message from the extension to the daemon. Any other or
// unreadable frame is ignored. Fails only when the request cannot be sent.
[[nodiscard]] Error forwardApplied(link& l, std::string_view raw);

}  // namespace omrel
