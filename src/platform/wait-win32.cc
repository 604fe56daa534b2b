#include "platform/wait.h"

#include <algorithm>

#include "platform/win32.h"

namespace omrel {

void waitWhileEqual(std::atomic<int>& word, int expected) {
  (void)WaitOnAddress(&word, &expected, sizeof(int), INFINITE);
}

void waitWhileEqualUntil(std::atomic<int>& word, int expected,
                         std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return;
  // INFINITE is 0xFFFFFFFF: a longer wait is cut short and looped by the caller.
  const auto ms = static_cast<DWORD>(std::min<long long>(left.count(), 0xFFFFFFFE));
  (void)WaitOnAddress(&word, &expected, sizeof(int), ms);
}

void wakeOne(const std::atomic<int>* word) {
  WakeByAddressSingle(const_cast<std::atomic<int>*>(word));
}

}  // namespace omrel
