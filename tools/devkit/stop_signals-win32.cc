// Ctrl+C and Ctrl+Break reach a console control handler, which Windows runs on
// a thread of its own: the handler calls onStop there and absorbs the event.
// Closing the console, logging off and shutting down are left to the
// system's default handling, which ends the process.
#include <mutex>

#include "platform/win32.h"
#include "stop_signals.h"

namespace omrel::devkit {
namespace {

// Guards the callback against a handler still running while the
// StopSignals is destroyed.
std::mutex gMu;
std::function<void()>* gOnStop = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  std::lock_guard lock(gMu);
  if (gOnStop != nullptr) (*gOnStop)();
  return TRUE;
}

}  // namespace

struct StopSignals::State {
  std::function<void()> onStop;
  bool installed = false;
};

StopSignals::StopSignals(std::function<void()> onStop) : state_(std::make_unique<State>()) {
  state_->onStop = std::move(onStop);
  {
    std::lock_guard lock(gMu);
    gOnStop = &state_->onStop;
  }
  state_->installed = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}

StopSignals::~StopSignals() {
  if (state_->installed) SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  std::lock_guard lock(gMu);
  gOnStop = nullptr;
}

}  // namespace omrel::devkit
