// A daemon written with an independent WebSocket library, run as a child
// process for the interop tests: interop/daemon.py (Debian's
// python3-websockets) or interop/node/daemon.js (the npm package ws). The
// test drives it with JSON commands on its standard input and reads what it
// saw as JSON events from its standard output; interop/daemon.py describes
// the line protocol.
//
// A thread of its own collects the events; the test's thread sends commands
// and waits for events, every wait bounded.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "child_process.h"

namespace omrel::e2e {

enum class ServerKind { python, node };

// One line the daemon wrote.
struct DaemonEvent {
  std::string ev;     // "listening", "connected", "message", "greeted", "pong", "closed"
  std::string line;   // the whole line
  std::string text;   // message text (up to 1 MiB), pong data, close reason
  std::string path;   // connected
  std::string sha1;   // message
  int64_t size = -1;  // message
  int64_t code = -1;  // closed
  int64_t port = -1;  // listening
  bool binary = false;
};

class ExternalDaemon {
 public:
  // Starts the daemon and waits until it listens. echo: answer nothing (for
  // ws-echo-client) instead of greeting the bridge.
  static Result<std::unique_ptr<ExternalDaemon>> start(ServerKind kind, bool echo = false);
  ~ExternalDaemon();

  const std::string& address() const { return address_; }

  // Sends one command (a JSON object, without the line feed).
  [[nodiscard]] Error command(std::string_view json);

  // Takes the first event called ev not yet taken, waiting up to within.
  // Events of other kinds stay for later calls.
  std::optional<DaemonEvent> next(std::string_view ev, Clock::duration within);
  // The next message event whose text does not start with one of the
  // greeting requests.
  std::optional<DaemonEvent> nextRequest(Clock::duration within);

 private:
  ExternalDaemon() = default;
  void collect();

  devkit::ChildProcess child_;
  std::string address_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DaemonEvent> events_;
  bool ended_ = false;
};

const char* serverName(ServerKind kind);

}  // namespace omrel::e2e
