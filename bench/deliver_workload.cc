// A fixed deliver-path workload for the instruction-count guard
// (scripts/perf-guard): the field map of a generated 1 MiB session bundle and
// the "deliver" message written from it, repeated the number of times given
// on the command line. Running it under valgrind with two repeat counts and
// taking the difference leaves the instructions of the repeats alone, without
// start-up and generation, and gives the same count on every run.
//
//   deliver_workload REPEATS   prints the message size in bytes
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "bundle.h"
#include "json.h"

int main(int argc, char** argv) {
  using namespace omrel;
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 1;
  const std::string msg = bench::BundleGenerator(1 << 20).make();
  std::string out;
  size_t total = 0;
  for (int i = 0; i < repeats; ++i) {
    auto [ev, err] = json::readFieldMap(msg);
    if (err) {
      std::fprintf(stderr, "readFieldMap: %s\n", err.text().c_str());
      return 1;
    }
    std::pair<std::string_view, std::string_view> members[64];
    size_t n = 0;
    bool typed = false;
    for (const auto& [name, value] : ev) {
      if (name == "id" || name == "event") continue;
      if (!typed && name >= "type") {
        members[n++] = {"type", "\"deliver\""};
        typed = true;
        if (name == "type") continue;
      }
      if (n == std::size(members)) return 1;
      members[n++] = {name, value};
    }
    if (!typed) members[n++] = {"type", "\"deliver\""};
    out.clear();
    if (Error werr = json::writeMembers({members, n}, out)) {
      std::fprintf(stderr, "writeMembers: %s\n", werr.text().c_str());
      return 1;
    }
    total += out.size();
  }
  std::printf("%zu %zu\n", msg.size(), total);
  return 0;
}
