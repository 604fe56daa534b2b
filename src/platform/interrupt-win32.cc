// Ctrl+C and Ctrl+Break reach a console control handler, which Windows runs on
// a thread of its own; the handler requests the stop and absorbs the event.
// Close, log-off and shutdown events are left to the default handling.
#include <atomic>
#include <mutex>

#include "platform/interrupt.h"
#include "platform/win32.h"

namespace omrel {
namespace {

std::mutex gMu;
std::stop_source* gTarget = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
  if (!isWatchedConsoleEvent(event)) return FALSE;
  std::lock_guard<std::mutex> lock(gMu);
  if (gTarget != nullptr) gTarget->request_stop();
  return TRUE;
}

}  // namespace

struct InterruptWatch::State {
  std::stop_source target;
  bool installed = false;
};

InterruptWatch::InterruptWatch(std::stop_source target) : state_(std::make_unique<State>()) {
  state_->target = std::move(target);
  {
    std::lock_guard<std::mutex> lock(gMu);
    gTarget = &state_->target;
  }
  state_->installed = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}

InterruptWatch::~InterruptWatch() {
  if (state_->installed) SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  std::lock_guard<std::mutex> lock(gMu);
  gTarget = nullptr;
}

bool isWatchedConsoleEvent(unsigned long event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

}  // namespace omrel
