// omrel-extsim: the extension simulator's entry point (extsim.h does the work).
#include <cstdio>
#include <string>
#include <vector>

#include "extsim.h"
#include "platform/interrupt.h"

namespace {

int fail(const std::string& text, int status) {
  std::string line = "omrel-extsim: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace omrel;
  auto [options, err] = extsim::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (err) return fail(err.text(), 2);
  if (options.version) {
    std::fputs("omrel-extsim " OMREL_VERSION "\n", stdout);
    return 0;
  }
  if (options.help) {
    std::fputs(extsim::usage().c_str(), stdout);
    return 0;
  }
  extsim::Simulator sim(std::move(options));
  Result<int> status;
  {
    InterruptWatch signals(Watched::interruptOrTermination, [&sim] { sim.stop(); });
    status = sim.run();
  }
  if (status.err) return fail(status.err.text(), 1);
  return status.value;
}
