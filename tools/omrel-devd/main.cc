// omrel-devd: the development daemon's entry point (devd.h does the work).
#include <string>
#include <variant>
#include <vector>

#include "devd.h"
#include "output.h"
#include "platform/interrupt.h"
#include "tool_main.h"

int main(int argc, char** argv) {
  using namespace omrel;
  constexpr std::string_view tool = "omrel-devd";
  auto start = devkit::startTool(tool, argc, argv, devd::parseOptions, devd::usage);
  if (const int* status = std::get_if<int>(&start)) return *status;
  devd::Options options = std::get<devd::Options>(std::move(start));
  std::vector<devd::Bundle> bundles;
  if (options.bundlesDir.empty()) {
    bundles = devd::sampleBundles();
  } else {
    auto loaded = devd::loadBundles(options.bundlesDir);
    if (loaded.err) return devkit::failTool(tool, loaded.err.text(), 1);
    bundles = std::move(loaded.value);
  }
  devd::Daemon daemon(std::move(options), std::move(bundles));
  Error served;
  {
    // Watched before the address is printed: a script that reads it may
    // press Ctrl+C at once, and that must stop the daemon in order.
    InterruptWatch signals(Watched::interruptOrTermination, [&daemon] { daemon.stop(); });
    if (Error e = daemon.listen()) return devkit::failTool(tool, e.text(), 1);
    served = daemon.serve();
  }
  if (served) return devkit::failTool(tool, served.text(), 1);
  devkit::printLine("stopped");
  return 0;
}
