#include "bridge/entry.h"

#include <new>
#include <stop_token>
#include <string>

#include "base/byteio.h"
#include "bridge/config.h"
#include "bridge/run.h"
#include "platform/configdir.h"
#include "platform/exit.h"
#include "platform/interrupt.h"
#include "platform/stdio.h"

namespace omrel {
namespace {

[[noreturn]] void fail(ByteWriter& logw, const std::string& text) {
  // Written completely before the process ends; nothing else runs after it.
  const Logf logf(logw);
  logf(text);
  exitNow(1);
}

}  // namespace

void bridgeMain() {
  initStdio();
  ByteWriter& logw = standardError();

  auto dir = userConfigDir();
  if (dir.err) fail(logw, "find the user config directory: " + dir.err.text());
  auto cfg = loadConfig(dir.value);
  if (cfg.err) fail(logw, cfg.err.text());

  // Standard input is read a block at a time, so that a frame from the
  // extension that came whole costs one read. Never destroyed, like the
  // stream itself: the input pump may still be blocked in a read of it when
  // the process ends.
  static BufferedReader* in = new BufferedReader(standardInput());

  std::stop_source interrupted;
  {
    InterruptWatch watch(interrupted);
    Error err;
    try {
      err = run(interrupted.get_token(), cfg.value, *in, standardOutput(), logw);
    } catch (const std::bad_alloc&) {
      // Only the main task's own bookkeeping is left to fail here: the
      // messages of either side are dropped where they fail.
      fail(logw, "out of memory");
    }
    if (err) fail(logw, err.text());
  }
  exitNow(0);
}

}  // namespace omrel
