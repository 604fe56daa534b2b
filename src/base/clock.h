// Time for deadlines and timers. Every deadline in the bridge is an absolute
// point on the monotonic clock, so that a change of the system's wall clock
// neither shortens nor stretches a wait; noDeadline means "wait without limit".
// A one-shot timer that can be stopped is a Deadline held by the code that
// waits: stopping it is dropping it.
#pragma once

#include <chrono>

namespace omrel {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline constexpr Deadline noDeadline = Deadline::max();

// The deadline d from now.
inline Deadline deadlineAfter(Clock::duration d) { return Clock::now() + d; }

// The earlier of two deadlines.
inline Deadline earlier(Deadline a, Deadline b) { return a < b ? a : b; }

}  // namespace omrel
