// The platform's part of the standard streams (stdio-posix.cc,
// stdio-win32.cc) under what both share (stdio.cc): a reader and a writer
// over one handle, and the handles of the standard streams. Only
// src/platform/ includes this header.
#pragma once

#include <memory>

#include "base/byteio.h"
#include "platform/pipe.h"

namespace omrel {

// A reader or writer over h. owned, when given, is h's pipe end, closed with
// the object; a standard stream's handle is never closed.
std::unique_ptr<ByteReader> streamReader(NativeHandle h, PipeEnd owned);
std::unique_ptr<ByteWriter> streamWriter(NativeHandle h, PipeEnd owned);

// The handle of standard input (0), output (1) or error (2).
NativeHandle standardHandle(int stream);

}  // namespace omrel
