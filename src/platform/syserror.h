// Turning the operating system's error codes into Error values: the one place
// per platform where that happens (syserror-posix.cc, syserror-win32.cc, and
// syserror.cc for the socket errors that read the same everywhere). Only code
// under src/platform/ includes this header. Thread-safe.
#pragma once

#include "base/error.h"

namespace omrel {

// An error whose text is the system's description of code, starting with a
// lower-case letter and without a final full stop. On POSIX systems code is an
// errno value; on Windows a GetLastError() or WSAGetLastError() value.
Error systemError(long code);

// systemError for the calling thread's last error (errno / GetLastError()).
Error lastSystemError();

// A socket error: the common ones ("connection refused", "connection reset
// by peer", ...) in the same words on every platform, anything else as
// systemError. code is an errno value or a WSA code.
Error socketError(long code);

// The error a failed read of an input stream (a pipe, a file, a console)
// stands for: errEOF when the code means that the writer has gone or the
// input has ended, systemError otherwise. Windows only: a POSIX read reports
// the end of input as a read of 0 bytes, never as an error.
Error inputReadError(long code);

}  // namespace omrel
