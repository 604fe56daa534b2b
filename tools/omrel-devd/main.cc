// omrel-devd: the development daemon's entry point (devd.h does the work).
#include <string>
#include <vector>

#include "devd.h"
#include "output.h"
#include "platform/interrupt.h"
#include "tool_main.h"

namespace omrel::devd {
namespace {

constexpr std::string_view kTool = "omrel-devd";

int runDaemon(Options options) {
  std::vector<Bundle> bundles;
  if (options.bundlesDir.empty()) {
    bundles = sampleBundles();
  } else {
    auto loaded = loadBundles(options.bundlesDir);
    if (loaded.err) return devkit::failTool(kTool, loaded.err.text(), 1);
    bundles = std::move(loaded.value);
  }
  Daemon daemon(std::move(options), std::move(bundles));
  Error served;
  {
    // Watched before the address is printed: a script that reads it may
    // press Ctrl+C at once, and that must stop the daemon in order.
    InterruptWatch signals(Watched::interruptOrTermination, [&daemon] { daemon.stop(); });
    if (Error e = daemon.listen()) return devkit::failTool(kTool, e.text(), 1);
    served = daemon.serve();
  }
  if (served) return devkit::failTool(kTool, served.text(), 1);
  devkit::printLine("stopped");
  return 0;
}

}  // namespace
}  // namespace omrel::devd

int main(int argc, char** argv) {
  using namespace omrel::devd;
  return omrel::devkit::runTool(kTool, argc, argv, parseOptions, usage, runDaemon);
}
