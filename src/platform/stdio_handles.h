// The platform's part of the standard streams (stdio-posix.cc,
// stdio-win32.cc) under what both share (stdio.cc): reading and writing one
// handle as stdio.h says (a read of 0 bytes only for an empty buffer, the
// end of input as errEOF, a write complete or failed), and the handles of the
// standard streams. Only src/platform/ includes this header.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/error.h"
#include "platform/pipe.h"

namespace omrel {

Result<size_t> readHandle(NativeHandle h, std::span<char> buf);
Error writeHandle(NativeHandle h, std::string_view data);

// The handle of standard input (0), output (1) or error (2).
NativeHandle standardHandle(int stream);

}  // namespace omrel
