// The size bounds every side of the bridge shares: the largest message a
// native-messaging frame carries, and the largest buffer a task keeps from
// one message to the next. Constants only.
#pragma once

#include <cstddef>

namespace omrel {

// The largest payload accepted, both reading and writing: 1 MiB.
inline constexpr size_t maxFrameBytes = 1048576;

// The largest buffer a task keeps from one message to the next (a whole frame
// with room to spare); a larger one is given back once used, so that one
// huge message leaves no huge buffer behind.
inline constexpr size_t keptBufferBytes = maxFrameBytes + 64 * 1024;

}  // namespace omrel
