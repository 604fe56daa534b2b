/*
 * Runs the bridge as a whole process: sets up the standard streams, loads the config from the user
 * config directory, then runs the relay on standard input and output with standard error as the
 * log, exiting 0 or, after one log line, 1.
 */
#include "entry.h"

#include <cstdlib>
#include <stop_token>
#include <string>

#include "config.h"
#include "platform/configdir.h"
#include "platform/interrupt.h"
#include "platform/stdio.h"
#include "run.h"

namespace omrel {
namespace {

[[noreturn]] void fail(ByteWriter& logw, const std::string& text) {
  // Written completely before the process ends; nothing else runs after it.
  (void)logw.write("omrel-bridge: " + text + "\n");
  std::_Exit(1);
}

}  // namespace

void bridgeMain() {
  initStdio();
  ByteWriter& logw = standardError();

  auto dir = userConfigDir();
  if (dir.err) fail(logw, "find the user config directory: " + dir.err.text());
  auto cfg = loadConfig(dir.value);
  if (cfg.err) fail(logw, cfg.err.text());

  std::stop_source interrupted;
  {
    InterruptWatch watch(interrupted);
    if (Error err = run(interrupted.get_token(), cfg.value, standardInput(), standardOutput(), logw)) {
      fail(logw, err.text());
    }
  }
  // _Exit skips static destructors and atexit handlers, on success as on failure.
  std::_Exit(0);
}

}  // namespace omrel
