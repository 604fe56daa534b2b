// omrel-extsim: the extension simulator's entry point (extsim.h does the work).
#include <string>
#include <variant>
#include <vector>

#include "extsim.h"
#include "platform/interrupt.h"
#include "tool_main.h"

int main(int argc, char** argv) {
  using namespace omrel;
  constexpr std::string_view tool = "omrel-extsim";
  auto start = devkit::startTool(tool, argc, argv, extsim::parseOptions, extsim::usage);
  if (const int* status = std::get_if<int>(&start)) return *status;
  extsim::Options options = std::get<extsim::Options>(std::move(start));
  extsim::Simulator sim(std::move(options));
  Result<int> status;
  {
    InterruptWatch signals(Watched::interruptOrTermination, [&sim] { sim.stop(); });
    status = sim.run();
  }
  if (status.err) return devkit::failTool(tool, status.err.text(), 1);
  return status.value;
}
