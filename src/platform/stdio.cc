// What the standard streams share on every platform: the stream objects,
// which live for the whole process, and pipes over the same reader and
// writer types.
#include "platform/stdio.h"

#include "platform/stdio_handles.h"

namespace omrel {

// The standard stream objects are never destroyed: a detached input pump may
// still be blocked in a read of standard input while the process ends.

ByteReader& standardInput() {
  static ByteReader* r = streamReader(standardHandle(0), {}).release();
  return *r;
}

ByteWriter& standardOutput() {
  static ByteWriter* w = streamWriter(standardHandle(1), {}).release();
  return *w;
}

ByteWriter& standardError() {
  static ByteWriter* w = streamWriter(standardHandle(2), {}).release();
  return *w;
}

Result<Pipe> makePipe() {
  auto [ends, err] = openPipe();
  if (err) return {{}, err};
  const NativeHandle read = ends.read.get(), write = ends.write.get();
  Pipe p;
  p.reader = streamReader(read, std::move(ends.read));
  p.writer = streamWriter(write, std::move(ends.write));
  return {std::move(p), {}};
}

}  // namespace omrel
