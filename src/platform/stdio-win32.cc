#include "platform/stdio.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "platform/pipe.h"
#include "platform/syserror.h"
#include "platform/win32.h"

namespace omrel {
namespace {

class HandleReader final : public ByteReader {
 public:
  HandleReader(HANDLE h, bool owned) : h_(h), owned_(owned) {}
  ~HandleReader() override {
    if (owned_) CloseHandle(h_);
  }
  HandleReader(const HandleReader&) = delete;
  HandleReader& operator=(const HandleReader&) = delete;

  Result<size_t> read(std::span<char> buf) override {
    if (buf.empty()) return {0, {}};
    if (h_ == nullptr || h_ == INVALID_HANDLE_VALUE) return {0, errEOF};
    const DWORD want =
        static_cast<DWORD>(std::min<size_t>(buf.size(), std::numeric_limits<DWORD>::max()));
    DWORD got = 0;
    if (!ReadFile(h_, buf.data(), want, &got, nullptr)) {
      // The writer closing its end of the pipe is the end of input.
      return {0, inputReadError(static_cast<long>(GetLastError()))};
    }
    if (got == 0) return {0, errEOF};
    return {static_cast<size_t>(got), {}};
  }

 private:
  HANDLE h_;
  bool owned_;
};

class HandleWriter final : public ByteWriter {
 public:
  HandleWriter(HANDLE h, bool owned) : h_(h), owned_(owned) {}
  ~HandleWriter() override {
    if (owned_) CloseHandle(h_);
  }
  HandleWriter(const HandleWriter&) = delete;
  HandleWriter& operator=(const HandleWriter&) = delete;

  Error write(std::string_view data) override {
    if (h_ == nullptr || h_ == INVALID_HANDLE_VALUE) return systemError(ERROR_INVALID_HANDLE);
    // A blocking pipe takes the whole buffer in one WriteFile; the loop only
    // finishes what a short write left.
    while (!data.empty()) {
      const DWORD want =
          static_cast<DWORD>(std::min<size_t>(data.size(), std::numeric_limits<DWORD>::max()));
      DWORD put = 0;
      if (!WriteFile(h_, data.data(), want, &put, nullptr)) return lastSystemError();
      if (put == 0) return systemError(ERROR_WRITE_FAULT);
      data.remove_prefix(put);
    }
    return {};
  }

 private:
  HANDLE h_;
  bool owned_;
};

}  // namespace

// The streams are used through their handles with ReadFile and WriteFile,
// which never translate line ends. The C runtime's descriptors for the same
// handles are switched to binary mode as well, so that nothing written
// through the runtime by mistake could add a carriage return to a frame.
void initStdio() {
  for (FILE* f : {stdin, stdout, stderr}) (void)_setmode(_fileno(f), _O_BINARY);
}

// The standard stream objects are never destroyed: a detached input pump may
// still be blocked in a read of standard input while the process ends.

ByteReader& standardInput() {
  static HandleReader* r = new HandleReader(GetStdHandle(STD_INPUT_HANDLE), false);
  return *r;
}

ByteWriter& standardOutput() {
  static HandleWriter* w = new HandleWriter(GetStdHandle(STD_OUTPUT_HANDLE), false);
  return *w;
}

ByteWriter& standardError() {
  static HandleWriter* w = new HandleWriter(GetStdHandle(STD_ERROR_HANDLE), false);
  return *w;
}

Result<Pipe> makePipe() {
  auto [ends, err] = openPipe();
  if (err) return {{}, err};
  Pipe p;
  p.reader = std::make_unique<HandleReader>(ends.read.release(), true);
  p.writer = std::make_unique<HandleWriter>(ends.write.release(), true);
  return {std::move(p), {}};
}

}  // namespace omrel
