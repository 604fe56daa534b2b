// The bridge's main loop: wait for the extension's hello, then supervise the
// daemon connection for as long as the extension is there (connect, report,
// relay; on a loss report once, wait with back-off and try again). run,
// serve and waitRetry run on the main task, the only writer of standard
// output.
#pragma once

#include <chrono>
#include <stop_token>

#include "base/byteio.h"
#include "base/error.h"
#include "base/log.h"
#include "bridge/config.h"
#include "extension/pump.h"
#include "sync/chan.h"

namespace omrel {

// The first retry delay and its ceiling.
inline constexpr std::chrono::seconds backoffStart{1};
inline constexpr std::chrono::seconds backoffMax{30};

// Runs the bridge over the given streams until the extension leaves, standard
// output fails or ctx is cancelled (no error), or until the first message is
// unreadable or not a valid hello (that error).
[[nodiscard]] Error run(std::stop_token ctx, const config& cfg, ByteReader& in, ByteWriter& out,
                        ByteWriter& logw);

// Waits out the retry delay d while dropping extension frames with a log line.
// True (stop the run) when the extension's input ends or fails, or ctx is
// cancelled; false when the delay has passed.
bool waitRetry(std::stop_token ctx, FrameChan& frames, std::chrono::seconds d, const Logf& logf);

}  // namespace omrel
