// A fixed deliver-path workload for the instruction-count guard
// (scripts/perf-guard): the field map of a generated 1 MiB session bundle,
// read as the reader task reads it (the map takes the message's buffer
// instead of copying it, and the buffer comes back for the next message),
// and the "deliver" message written from it as the relay loop writes it
// (writeFieldMap, after room for the frame header, into one buffer kept
// from one bundle to the next),
// repeated the number of times given on the command line. Running it under valgrind with two repeat
// counts and taking the difference leaves the instructions of the repeats alone, without start-up
// and generation, and gives the same count on every run.
//
//   deliver_workload REPEATS   prints the message size in bytes
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytebuf.h"
#include "bundle.h"
#include "json/json.h"

int main(int argc, char** argv) {
  using namespace omrel;
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 1;
  const std::string msg = bench::BundleGenerator(1 << 20).make();
  static constexpr std::string_view drop[] = {"id", "event"};
  static constexpr std::pair<std::string_view, std::string_view> set[] = {{"type", "\"deliver\""}};
  size_t total = 0;
  ByteBuffer out;  // kept from one bundle to the next, as the relay loop keeps its frame
  // The message's buffer, filled once: a map hands it back with the message
  // still in it, so no copy of the message is counted.
  ByteBuffer message;
  message.append(msg);
  for (int i = 0; i < repeats; ++i) {
    auto [ev, err] = json::readFieldMap(message, {}, nullptr);
    if (err) {
      std::fprintf(stderr, "readFieldMap: %s\n", err.text().c_str());
      return 1;
    }
    // As the relay loop writes it: 4 bytes of room for the frame header,
    // then the map without "id" and "event" and with "type" "deliver".
    out.resizeForOverwrite(4);
    if (Error werr = json::writeFieldMap(ev, drop, set, out)) {
      std::fprintf(stderr, "writeFieldMap: %s\n", werr.text().c_str());
      return 1;
    }
    total += out.size();
    message = std::move(ev).releaseStore();
  }
  std::printf("%zu %zu\n", msg.size(), total);
  return 0;
}
