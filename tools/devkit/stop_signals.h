// Orderly stop for the development tools: while a StopSignals is alive, an
// interrupt or a termination request (SIGINT, SIGTERM, SIGHUP on POSIX
// systems) does not end the process but calls onStop on a watcher thread of
// its own, once per signal. The tools use it to shut their sockets and pipes
// down and end cleanly, so a script that stops them leaves nothing behind.
// One StopSignals may exist at a time; create and destroy it on the main
// thread. onStop must be safe to call from another thread.
#pragma once

#include <functional>
#include <memory>

namespace omrel::devkit {

class StopSignals {
 public:
  explicit StopSignals(std::function<void()> onStop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace omrel::devkit
