// Windows only, shared by pipe-win32.cc and child_process-win32.cc: pipes
// whose one end goes to a child process as a standard stream.
//
// This process's ends of a pipe are opened for overlapped I/O, which is what
// gives reads and writes their deadlines and lets interrupt() wake a read. A
// child expects its standard streams to be ordinary synchronous handles, so
// the end meant for it is opened without overlapped I/O.
#pragma once

#include "pipe.h"

namespace omrel::devkit {

// A new pipe whose reader (childReads) or writer is opened for a child:
// synchronous, to be handed over through PipePair::nativeHandle and closed
// here once the child has its copy. The other end is as PipePair::make()
// makes it. Not inheritable; child_process-win32.cc allows inheritance for
// the moment of the start only.
Result<PipePair::Ends> makePipeForChild(bool childReads);

}  // namespace omrel::devkit
