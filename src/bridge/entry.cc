#include "bridge/entry.h"

#include <new>
#include <stop_token>
#include <string>

#include "base/byteio.h"
#include "base/log_limit.h"
#include "bridge/config.h"
#include "bridge/log_file.h"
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

// Standard error, or with a log file (path not empty) standard error and the
// file. A file that cannot be written is told once on standard error and the
// bridge goes on without it. Never destroyed, like standard error itself: a
// reader task may still log when the process ends.
ByteWriter& logStream(ByteWriter& standardErr, const std::string& path) {
  if (path.empty()) return standardErr;
  auto* tee = new LogFileTee(standardErr, path);
  if (Error err = tee->open()) {
    const Logf logf(standardErr);
    logf("cannot write the log file " + path + ": " + err.text());
    delete tee;
    return standardErr;
  }
  return *tee;
}

}  // namespace

void bridgeMain() {
  initStdio();
  ByteWriter& logw = standardError();

  auto dir = userConfigDir();
  if (dir.err) fail(logw, "find the user config directory: " + dir.err.text());
  auto cfg = loadConfig(dir.value);
  if (cfg.err) fail(logw, cfg.err.text());
  // Bounded in volume, whatever a peer makes the bridge log; never destroyed
  // either.
  static LogRateLimit* limited = new LogRateLimit(logStream(logw, cfg.value.Log));
  ByteWriter& log = *limited;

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
      err = run(interrupted.get_token(), cfg.value, *in, standardOutput(), log);
    } catch (const std::bad_alloc&) {
      // Only the main task's own bookkeeping is left to fail here: the
      // messages of either side are dropped where they fail.
      fail(log, "out of memory");
    }
    limited->flush();
    if (err) fail(log, err.text());
  }
  exitNow(0);
}

}  // namespace omrel
