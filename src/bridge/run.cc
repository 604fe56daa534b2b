#include "bridge/run.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "base/clock.h"
#include "bridge/serve.h"
#include "daemon/dial.h"
#include "extension/hello.h"
#include "extension/status_message.h"
#include "sync/context.h"

namespace omrel {

Error run(std::stop_token ctx, const config& cfg, ByteReader& in, ByteWriter& out,
          ByteWriter& logw) {
  const ChildContext child(ctx);  // cancelled on every way out
  const std::stop_token token = child.token();

  // With a log file, frames the bridge ignores are explained in it as well.
  const Logf logf(logw, !cfg.Log.empty());
  auto frames = pumpFrames(token, in, logf);

  auto hello = awaitHello(*frames);
  if (hello.err) return hello.err;
  if (!hello.value) return {};
  logf("extension said hello");

  std::chrono::seconds backoff = backoffStart;
  bool announcedDown = false;
  for (;;) {
    std::string reason;
    Result<std::shared_ptr<link>> dialed;
    try {
      dialed = dialDaemon(token, cfg.Daemon, *hello.value, logf);
    } catch (const std::bad_alloc&) {
      dialed.err = Error::make("connect to the daemon at " + cfg.Daemon + ": out of memory");
    }
    if (!dialed.err) {
      link& l = *dialed.value;
      logf("connected to the daemon");
      backoff = backoffStart;
      // When the bridge ends the connection by its own choice, the daemon
      // gets every request sent on it; a lost one is only dropped.
      if (sendStatus(out, true, "")) {
        l.closeInOrder();
        return {};
      }
      ServeResult served = serve(token, l, *frames, out, logf);
      if (served.closed) {
        l.closeInOrder();
        return {};
      }
      l.close();
      announcedDown = false;
      reason = std::move(served.reason);
    } else {
      reason = dialed.err.text();
    }
    logf("disconnected: " + reason);
    if (!announcedDown && sendStatus(out, false, reason)) return {};
    if (waitRetry(token, *frames, backoff, logf)) return {};
    announcedDown = true;
    backoff = std::min(backoff * 2, backoffMax);
  }
}

bool waitRetry(std::stop_token ctx, FrameChan& frames, std::chrono::seconds d, const Logf& logf) {
  bool over = false;
  bool stop = false;
  Select sel;
  sel.recv(frames,
           [&](std::optional<inFrame> f) {
             if (!f || f->err) {
               over = stop = true;
               return;
             }
             logf("dropped a frame from the extension: the daemon is not connected");
           })
      .cancelled(ctx, [&] { over = stop = true; })
      .deadline(deadlineAfter(d), [&] { over = true; });
  while (!over) sel.wait();
  return stop;
}

}  // namespace omrel
