// omrel-devd, the development daemon: serves the control protocol at
// "/ws/control" on a loopback address to any number of bridges at once (or
// at most --max-bridges), answers the greeting, pushes session bundles on a
// timer to each connection (at most --window of them without a report) and
// prints every request and every applied report on standard output, one line
// each, with a warning for each report that is wrong (an unknown or repeated
// hand-over, a count that is not a non-negative integer) and the bundles left
// unreported at each disconnect. Fault modes let an integrator see how a
// bridge or an extension copes with a daemon that refuses, closes, stalls or
// sends a bundle too large for native messaging.
//
// Daemon runs the accept loop on the thread that calls serve(); each bridge
// is served on a session thread of its own, with a second thread pushing
// bundles; connections share nothing but the hand-over id counter and the
// output. stop() may be called from any thread (a signal watcher) and makes
// serve() return once everything it started has ended. Nothing a client
// sends can make it allocate without bound or wait without a time limit
// while it holds a session slot, except a client idling between requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace omrel::devd {

struct Options {
  std::string listen = "127.0.0.1:9700";
  std::string bundlesDir;  // empty: the built-in samples
  std::chrono::milliseconds interval{1000};
  int64_t count = -1;  // deliveries per connection; -1: each bundle once; 0: without end
  int64_t window = 0;  // bundles without a report at most; 0: no limit
  int64_t protocol = 2;
  bool refuseGreeting = false;
  int64_t closeAfter = 0;  // 0: never
  bool stall = false;
  bool oversized = false;
  int64_t maxBridges = 0;  // bridges served at once; 0: no limit
  bool help = false;       // --help: show usage() and do nothing else
  bool version = false;    // --version: show the version and do nothing else
};

// The --help text.
std::string usage();

// Reads the command line (without the program name).
Result<Options> parseOptions(const std::vector<std::string>& args);

// One bundle to deliver: a JSON object's compact text and the name it came
// from ("sample-cookies", a file's name without ".json"), which makes the
// hand-over id of a bundle that has none.
struct Bundle {
  std::string name;
  std::string json;
};

// The *.json files of dir in name order, each a JSON object.
Result<std::vector<Bundle>> loadBundles(const std::string& dir);
// The built-in sample bundles.
std::vector<Bundle> sampleBundles();
// A bundle whose deliver message exceeds the 1 MiB native-messaging limit.
Bundle oversizedBundle();

class Daemon {
 public:
  Daemon(Options options, std::vector<Bundle> bundles);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts listening and prints the address.
  [[nodiscard]] Error listen();
  // Serves bridges until stop().
  [[nodiscard]] Error serve();
  // Ends serve(), every session and its pushes; any thread.
  void stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace omrel::devd
