// Turning the operating system's error codes into Error values: the one place
// per platform where that happens (syserror-posix.cc, syserror-win32.cc). Only
// code under src/platform/ includes this header. Thread-safe.
#pragma once

#include "error.h"

namespace omrel {

// An error whose text is the system's description of code, starting with a
// lower-case letter and without a final full stop. On POSIX systems code is an
// errno value; on Windows a GetLastError() or WSAGetLastError() value.
Error systemError(long code);

// systemError for the calling thread's last error (errno / GetLastError()).
Error lastSystemError();

}  // namespace omrel
