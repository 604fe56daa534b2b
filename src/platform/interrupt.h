// Console interrupt notification. While an InterruptWatch is alive, a console
// interrupt (SIGINT on POSIX systems; Ctrl+C or Ctrl+Break on Windows) requests
// stop on the stop_source it was given and does not end the process; further
// interrupts are absorbed. Before the watch starts and after it is destroyed,
// the platform's default behaviour applies (an interrupt ends the process).
// Console close, log-off and shutdown events and other termination signals are
// never watched. One watch may exist at a time; create and destroy it on the
// main task.
#pragma once

#include <memory>
#include <stop_token>

namespace omrel {

class InterruptWatch {
 public:
  explicit InterruptWatch(std::stop_source target);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// What the Windows console handler does with one control event: true (handled
// and absorbed) for Ctrl+C and Ctrl+Break, false for every other event so the
// system's default handling ends the process. Exposed for tests; the event
// numbers are the Windows CTRL_*_EVENT values on every platform.
bool isWatchedConsoleEvent(unsigned long event);

}  // namespace omrel
