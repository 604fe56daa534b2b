// omrel-devd: the development daemon's entry point (devd.h does the work).
#include <cstdio>
#include <string>
#include <vector>

#include "devd.h"
#include "output.h"
#include "platform/interrupt.h"

namespace {

int fail(const std::string& text, int status) {
  std::string line = "omrel-devd: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace omrel;
  auto [options, err] = devd::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (err) return fail(err.text(), 2);
  if (options.version) {
    std::fputs("omrel-devd " OMREL_VERSION "\n", stdout);
    return 0;
  }
  if (options.help) {
    std::fputs(devd::usage().c_str(), stdout);
    return 0;
  }
  std::vector<devd::Bundle> bundles;
  if (options.bundlesDir.empty()) {
    bundles = devd::sampleBundles();
  } else {
    auto loaded = devd::loadBundles(options.bundlesDir);
    if (loaded.err) return fail(loaded.err.text(), 1);
    bundles = std::move(loaded.value);
  }
  devd::Daemon daemon(std::move(options), std::move(bundles));
  Error served;
  {
    // Watched before the address is printed: a script that reads it may
    // press Ctrl+C at once, and that must stop the daemon in order.
    InterruptWatch signals(Watched::interruptOrTermination, [&daemon] { daemon.stop(); });
    if (Error e = daemon.listen()) return fail(e.text(), 1);
    served = daemon.serve();
  }
  if (served) return fail(served.text(), 1);
  devkit::printLine("stopped");
  return 0;
}
