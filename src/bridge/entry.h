// The process entry: finds and loads the configuration, watches for the
// console interrupt while the bridge runs, and decides the exit status. It
// reads no arguments and no environment variables of its own.
#pragma once

namespace omrel {

// Runs the whole bridge on the process's standard streams and ends the
// process: status 1 when the configuration cannot be found or used or the
// extension's first message is refused, 0 otherwise. It never returns: it ends
// through exitNow (platform/exit.h), so no destructor races the input pump or
// a reader task still blocked in a read, and no shutdown code waits on a lock
// that one of them held.
[[noreturn]] void bridgeMain();

}  // namespace omrel
