// Ctrl+C and Ctrl+Break reach a console control handler, which Windows runs on
// a thread of its own; the handler calls the watch's function and absorbs the
// event. Close, log-off and shutdown events are left to the default handling,
// so the tools' wider set of signals is the same set here.
#include "platform/interrupt.h"

#include <mutex>

#include "platform/win32.h"

namespace omrel {
namespace {

std::mutex gMu;
std::function<void()>* gOnSignal = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
  if (!isWatchedConsoleEvent(event)) return FALSE;
  std::lock_guard<std::mutex> lock(gMu);
  if (gOnSignal != nullptr) (*gOnSignal)();
  return TRUE;
}

}  // namespace

struct InterruptWatch::State {
  std::function<void()> onSignal;
  bool installed = false;
};

InterruptWatch::InterruptWatch(std::stop_source target)
    : InterruptWatch(Watched::interrupt, [target]() mutable { target.request_stop(); }) {}

InterruptWatch::InterruptWatch(Watched, std::function<void()> onSignal)
    : state_(std::make_unique<State>()) {
  state_->onSignal = std::move(onSignal);
  {
    std::lock_guard<std::mutex> lock(gMu);
    gOnSignal = &state_->onSignal;
  }
  state_->installed = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}

InterruptWatch::~InterruptWatch() {
  if (state_->installed) SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  std::lock_guard<std::mutex> lock(gMu);
  gOnSignal = nullptr;
}

bool isWatchedConsoleEvent(unsigned long event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

}  // namespace omrel
