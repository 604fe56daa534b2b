// omrel-extsim: the extension simulator's entry point (extsim.h does the work).
#include <string>
#include <vector>

#include "extsim.h"
#include "platform/interrupt.h"
#include "tool_main.h"

int main(int argc, char** argv) {
  using namespace omrel;
  constexpr std::string_view tool = "omrel-extsim";
  auto [options, err] = extsim::parseOptions(devkit::toolArguments(argc, argv));
  if (err) return devkit::failTool(tool, err.text(), 2);
  if (auto done = devkit::answerVersionOrHelp(tool, options.version, options.help, extsim::usage)) {
    return *done;
  }
  extsim::Simulator sim(std::move(options));
  Result<int> status;
  {
    InterruptWatch signals(Watched::interruptOrTermination, [&sim] { sim.stop(); });
    status = sim.run();
  }
  if (status.err) return devkit::failTool(tool, status.err.text(), 1);
  return status.value;
}
