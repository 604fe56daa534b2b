// Appending lines to a log file that several processes may share, with one
// rotation: logfile-posix.cc and logfile-win32.cc. Each call opens the file
// by its path, appends with a single write and closes it again, so a process
// always writes to the file that is at the path now (another may have
// rotated it) and holds nothing open between lines. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace omrel {

// Appends text to the file at path, creating it when missing, with one write
// call (lines of concurrent writers never interleave). When the file already
// holds something and text would take it above capBytes, it is renamed first
// to path + ".1" (replacing an older one) and text starts a new file. An
// empty text only creates the file, to find out whether it can be written.
[[nodiscard]] Error appendToLogFile(const std::string& path, std::string_view text,
                                    uint64_t capBytes);

// The calling process's id.
int64_t currentProcessId();

}  // namespace omrel
