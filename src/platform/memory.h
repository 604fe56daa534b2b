// Giving memory the allocator holds but no longer uses back to the system,
// for a process that has gone quiet after a burst of large messages. The
// allocator keeps freed blocks for reuse (glibc in per-thread arenas); this
// returns what it can, at the cost of page faults when that memory is needed
// again, so it is called only when traffic has stopped.
#pragma once

namespace omrel {

// Returns the allocator's unused memory to the system, as far as it can.
void releaseFreeMemory();

}  // namespace omrel
