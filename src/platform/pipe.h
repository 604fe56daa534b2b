// Making an anonymous pipe: the one place where the system's pipe call is
// made (pipe-posix.cc, pipe-win32.cc). The ends come back as owned OS handles
// for the code that does the I/O on them (standard-stream pipes in stdio.h,
// the interrupt watcher's self-pipe, the socket core's wake-up on systems
// without eventfd, the tools' child-process pipes).
//
// Neither end is inherited by a program this process starts (close-on-exec
// on POSIX systems, not inheritable on Windows), and both flags are set as the
// pipe is made where the system allows it, so a child started by another
// thread at that moment cannot get an end either. A child that is to have an
// end gets it explicitly (dup2 in the spawn actions, or an inheritable handle
// for the moment of its start). Thread-safe.
#pragma once

#include "base/error.h"

namespace omrel {

// The system's handle type: a file descriptor on POSIX systems, a HANDLE on
// Windows.
#ifdef _WIN32
using NativeHandle = void*;
inline constexpr NativeHandle kNoHandle = nullptr;
#else
using NativeHandle = int;
inline constexpr NativeHandle kNoHandle = -1;
#endif

// One end of a pipe, closed when destroyed. Move-only; assigning closes the
// handle it held first.
class PipeEnd {
 public:
  PipeEnd() noexcept = default;
  explicit PipeEnd(NativeHandle h) noexcept : h_(h) {}
  ~PipeEnd() { reset(); }
  PipeEnd(PipeEnd&& other) noexcept : h_(other.release()) {}
  PipeEnd& operator=(PipeEnd&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = other.release();
    }
    return *this;
  }
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  explicit operator bool() const noexcept { return h_ != kNoHandle; }
  NativeHandle get() const noexcept { return h_; }
  // Gives up ownership: the caller closes the handle.
  [[nodiscard]] NativeHandle release() noexcept {
    const NativeHandle h = h_;
    h_ = kNoHandle;
    return h;
  }
  // Closes the handle, if any.
  void reset() noexcept;

 private:
  NativeHandle h_ = kNoHandle;
};

// Which ends the caller waits on by itself. POSIX: the end is O_NONBLOCK, so
// a read or write that would block fails with EAGAIN. Windows: the end is
// opened for overlapped I/O (the pipe is then a named pipe with one instance
// and a name unique to this process, as an anonymous pipe has no overlapped
// I/O).
struct PipeOptions {
  bool asyncRead = false;
  bool asyncWrite = false;
};

struct PipeEnds {
  PipeEnd read;
  PipeEnd write;
};

// A new pipe; the error is the system's description of the failure.
[[nodiscard]] Result<PipeEnds> openPipe(PipeOptions options = {});

}  // namespace omrel
