// omrel-bridge-setup: registers omrel-bridge with the browsers of the current
// user, removes that registration, and checks a set-up (cli.h).
#include <cstdio>
#include <string>
#include <vector>

#include "bridgeprobe.h"
#include "cli.h"

int main(int argc, char** argv) {
  using namespace omrel::setup;
  const std::vector<std::string> args = commandLineArguments(argc, argv);
  auto printTo = [](std::FILE* f) {
    return [f](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), f);
      std::fputc('\n', f);
      std::fflush(f);
    };
  };
  HostSystem& sys = hostSystem();
  auto bridge = defaultBridgePath(sys);
  return runSetup(args, sys, realBridgeProbe(sys, bridge.err ? std::string() : bridge.value),
                  printTo(stdout), printTo(stderr));
}
