// omrel-extsim, the extension simulator: plays the browser and its extension
// for an omrel-bridge executable. It starts the bridge with its standard
// streams on pipes, says hello, prints every frame the bridge writes, answers
// every "deliver" with an "applied" report, sends lines typed on its own
// standard input as frames, and shows the bridge's log lines. Its exit status
// is the bridge's.
//
// run() owns the bridge process and every thread it starts (one reading the
// bridge's frames, one its log, one this process's standard input) and
// returns only when all have ended; stop() may be called from any thread (a
// signal watcher) and closes the bridge's standard input, which is how a
// browser tells the bridge to end.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "child_process.h"

namespace omrel::extsim {

struct Options {
  std::vector<std::string> bridge;  // the executable and its arguments
  std::string configDir;            // empty: the user's own configuration
  std::string daemon;               // written into the configuration file when set
  bool hello = true;
  std::string browser = "chrome";
  std::string extensionVersion = "0.0.0-extsim";
  std::string userAgent = "omrel-extsim";
  bool answer = true;      // answer each deliver
  std::string failText;    // non-empty: answer with applied 0 and this error
  int64_t deliveries = 0;  // close the bridge's input after this many; 0: never
  bool readStdin = true;
  std::optional<std::chrono::milliseconds> timeout;
  bool help = false;     // --help: show usage() and do nothing else
  bool version = false;  // --version: show the version and do nothing else
};

// The --help text.
std::string usage();

// Reads the command line (without the program name).
Result<Options> parseOptions(const std::vector<std::string>& args);

// The exit status when --timeout ended the run.
inline constexpr int timeoutExitStatus = 124;

class Simulator {
 public:
  explicit Simulator(Options options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Runs the bridge until it exits; returns the exit status to end with (the
  // bridge's, 128 + signal when a signal ended it, timeoutExitStatus after
  // --timeout), or an error when the bridge could not be started.
  Result<int> run();
  // Closes the bridge's standard input; the bridge is killed if it has not
  // ended 5 s later. Any thread.
  void stop();

  struct State;

 private:
  // Writes the bridge's configuration when asked to and starts the bridge.
  Error startBridge();
  // Waits for the bridge to exit, stopping it once --timeout has passed
  // (timedOut is then set).
  devkit::ExitStatus awaitBridge(bool& timedOut);

  std::unique_ptr<State> state_;
};

}  // namespace omrel::extsim
