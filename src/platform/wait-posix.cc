#include "platform/wait.h"

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#else
#include <condition_variable>
#include <cstdint>
#include <mutex>
#endif

namespace omrel {

#if defined(__linux__)

namespace {

// The word as the kernel sees it: std::atomic<int> is a plain int in memory.
int* address(const std::atomic<int>* word) {
  static_assert(sizeof(std::atomic<int>) == sizeof(int));
  return const_cast<int*>(reinterpret_cast<const int*>(word));
}

}  // namespace

void waitWhileEqual(std::atomic<int>& word, int expected) {
  (void)::syscall(SYS_futex, address(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void waitWhileEqualUntil(std::atomic<int>& word, int expected,
                         std::chrono::steady_clock::time_point deadline) {
  // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC, the steady
  // clock's source.
  const auto since = deadline.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  if (secs.count() < 0) return;
  timespec at{};
  at.tv_sec = static_cast<time_t>(secs.count());
  at.tv_nsec = static_cast<long>(std::chrono::nanoseconds(since - secs).count());
  (void)::syscall(SYS_futex, address(&word), FUTEX_WAIT_BITSET_PRIVATE, expected, &at, nullptr,
                  FUTEX_BITSET_MATCH_ANY);
}

void wakeOne(const std::atomic<int>* word) {
  (void)::syscall(SYS_futex, address(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

#else

// Elsewhere: a few mutex and condition variable pairs shared by address.
namespace {

struct Bucket {
  std::mutex mu;
  std::condition_variable cv;
};

Bucket& bucketOf(const std::atomic<int>* word) {
  static Bucket buckets[16];
  return buckets[(reinterpret_cast<std::uintptr_t>(word) >> 4) % 16];
}

}  // namespace

void waitWhileEqual(std::atomic<int>& word, int expected) {
  Bucket& b = bucketOf(&word);
  std::unique_lock lk(b.mu);
  if (word.load() == expected) b.cv.wait(lk);
}

void waitWhileEqualUntil(std::atomic<int>& word, int expected,
                         std::chrono::steady_clock::time_point deadline) {
  Bucket& b = bucketOf(&word);
  std::unique_lock lk(b.mu);
  if (word.load() == expected) b.cv.wait_until(lk, deadline);
}

void wakeOne(const std::atomic<int>* word) {
  Bucket& b = bucketOf(word);
  { std::lock_guard lk(b.mu); }
  b.cv.notify_all();  // the bucket may hold sleepers on other words
}

#endif

}  // namespace omrel
