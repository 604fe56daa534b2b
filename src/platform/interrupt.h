// Interrupt notification. While an InterruptWatch is alive, a console
// interrupt (SIGINT on POSIX systems; Ctrl+C or Ctrl+Break on Windows) does
// not end the process: it requests stop on the stop_source the watch was
// given, or calls the watch's function, and further interrupts are absorbed
// the same way. The bridge watches interrupts only; the development tools
// also watch termination requests (SIGTERM and SIGHUP on POSIX systems), so
// that a script that stops them lets them end cleanly. Before the watch
// starts and after it is destroyed, the platform's default behaviour applies
// (the signal ends the process). Console close, log-off and shutdown events
// are never watched. One watch may exist at a time; create and destroy it on
// the main task. The function runs on a thread of the watch (on Windows, on
// the thread the system runs console handlers on), once per signal.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

namespace omrel {

enum class Watched {
  interrupt,               // the console interrupt alone
  interruptOrTermination,  // and SIGTERM and SIGHUP where the system has them
};

class InterruptWatch {
 public:
  explicit InterruptWatch(std::stop_source target);
  InterruptWatch(Watched which, std::function<void()> onSignal);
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
