// The process's standard streams as raw byte streams, and anonymous pipes
// with the same reader and writer types (for tests over real pipes).
//
// Bytes pass unchanged: no text-mode translation, no buffering by the bridge;
// each write call returns once all of its data has been handed to the system,
// or with an error. The end of input (the other side closed its end of the
// pipe) is errEOF, not a failure. On POSIX systems a write to a pipe whose
// reader has gone fails with an error instead of killing the process, once
// initStdio() has run.
//
// The standard stream objects live for the whole process and are never
// closed. Each stream may be used by one thread at a time; the reader and the
// writers are independent of each other.
#pragma once

#include <memory>

#include "base/byteio.h"
#include "base/error.h"

namespace omrel {

// Prepares the standard streams; call once at start-up, before anything
// opens a descriptor or starts a thread. POSIX: a closed standard descriptor
// is opened read-only on the null device (input at its end, output failing
// every write), and SIGPIPE is ignored. Windows: the streams are used through
// their handles, which know no text mode; the C runtime's descriptors are set
// to binary mode too.
void initStdio();

ByteReader& standardInput();
ByteWriter& standardOutput();
ByteWriter& standardError();

// Both ends of a new anonymous pipe, each owning its handle and closing it
// when destroyed: destroying the writer makes the reader see the end of input.
// For tests only (the bridge's streams are the standard ones above).
struct Pipe {
  std::unique_ptr<ByteReader> reader;
  std::unique_ptr<ByteWriter> writer;
};
Result<Pipe> makePipe();

}  // namespace omrel
