// Sleeping on a 32-bit word: the least a thread can pay to sleep until
// another thread changes a word and says so (a futex on Linux, WaitOnAddress
// on Windows). One system call to sleep and one to wake, nothing when nobody
// sleeps; no mutex is involved, so a woken thread has no lock to take back.
//
// The waits may return early (spuriously, or because the word changed before
// the call slept): callers check the word again in a loop.
#pragma once

#include <atomic>
#include <chrono>

namespace omrel {

// Sleeps while word holds expected, until wakeOne(word).
void waitWhileEqual(std::atomic<int>& word, int expected);
// The same, until the steady clock reaches deadline at the latest.
void waitWhileEqualUntil(std::atomic<int>& word, int expected,
                         std::chrono::steady_clock::time_point deadline);
// Wakes one thread sleeping on word (after word was changed). Only the
// address is used, never the word itself: the call may come after the word's
// owner has stopped sleeping and gone on, even after the word is gone; a
// later word at the same address then sees at worst an early return.
void wakeOne(const std::atomic<int>* word);

}  // namespace omrel
