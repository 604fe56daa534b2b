// What the standard streams share on every platform: the stream objects,
// which live for the whole process, and pipes over the same reader and
// writer types.
#include "platform/stdio.h"

#include <memory>
#include <utility>

#include "platform/stdio_handles.h"

namespace omrel {
namespace {

// A reader or writer over h. owned, when given, is h's pipe end, closed with
// the object; a standard stream's handle is never closed.
class HandleReader final : public ByteReader {
 public:
  HandleReader(NativeHandle h, PipeEnd owned) : h_(h), owned_(std::move(owned)) {}
  Result<size_t> read(std::span<char> buf) override { return readHandle(h_, buf); }

 private:
  NativeHandle h_;
  PipeEnd owned_;
};

class HandleWriter final : public ByteWriter {
 public:
  HandleWriter(NativeHandle h, PipeEnd owned) : h_(h), owned_(std::move(owned)) {}
  Error write(std::string_view data) override { return writeHandle(h_, data); }

 private:
  NativeHandle h_;
  PipeEnd owned_;
};

}  // namespace

// The standard stream objects are never destroyed: a detached input pump may
// still be blocked in a read of standard input while the process ends.

ByteReader& standardInput() {
  static ByteReader* r = new HandleReader(standardHandle(0), {});
  return *r;
}

ByteWriter& standardOutput() {
  static ByteWriter* w = new HandleWriter(standardHandle(1), {});
  return *w;
}

ByteWriter& standardError() {
  static ByteWriter* w = new HandleWriter(standardHandle(2), {});
  return *w;
}

Result<Pipe> makePipe() {
  auto [ends, err] = openPipe();
  if (err) return {{}, err};
  const NativeHandle read = ends.read.get(), write = ends.write.get();
  Pipe p;
  p.reader = std::make_unique<HandleReader>(read, std::move(ends.read));
  p.writer = std::make_unique<HandleWriter>(write, std::move(ends.write));
  return {std::move(p), {}};
}

}  // namespace omrel
