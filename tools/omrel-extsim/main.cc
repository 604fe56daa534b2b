// omrel-extsim: the extension simulator's entry point (extsim.h does the work).
#include <string>
#include <vector>

#include "extsim.h"
#include "platform/interrupt.h"
#include "tool_main.h"

namespace omrel::extsim {
namespace {

constexpr std::string_view kTool = "omrel-extsim";

int runSimulator(Options options) {
  Simulator sim(std::move(options));
  Result<int> status;
  {
    // The watch is scoped to this block, so the handler that captures sim by reference is
    // destroyed right after run() returns.
    InterruptWatch signals(Watched::interruptOrTermination, [&sim] { sim.stop(); });
    status = sim.run();
  }
  // A failed run is reported through failTool with exit status 1; otherwise the simulator's own
  // status becomes the exit code.
  if (status.err) return devkit::failTool(kTool, status.err.text(), 1);
  return status.value;
}

}  // namespace
}  // namespace omrel::extsim

int main(int argc, char** argv) {
  using namespace omrel::extsim;
  return omrel::devkit::runTool(kTool, argc, argv, parseOptions, usage, runSimulator);
}
