// Reading an open file up to maxFileBytes, for readFile on every platform
// (fs-posix.cc, fs-win32.cc; the loop itself in fs.cc). Only src/platform/
// includes this header.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"

namespace omrel {

// Reads a file that said it holds size bytes (at most maxFileBytes) to its
// end with read, which fills the front of a buffer and returns the count (0 at
// the end of the file) or its error. The size may have changed since: this
// reads up to one byte past the bound to tell a file that grew above it
// (errFileTooLarge).
Result<std::string> readToBound(size_t size,
                                const std::function<Result<size_t>(std::span<char>)>& read);

}  // namespace omrel
