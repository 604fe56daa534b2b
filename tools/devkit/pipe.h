// The ends of an operating-system pipe as byte streams, for talking to a child
// process (child_process.h) or reading this process's own standard input.
//
// PipeReader reads with an optional deadline and can be interrupted from
// another thread, so a tool or a test never hangs on a silent peer: a read
// that reaches the deadline fails with errPipeTimeout; after interrupt() a
// read returns what the pipe already holds and, once it holds nothing, fails
// with errPipeInterrupted. End of input is errEOF.
// PipeWriter writes all of the data or fails (a closed reader gives an error,
// never SIGPIPE). Each object owns its handle and closes it when destroyed.
// One thread reads (or writes) at a time; interrupt() may be called from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/byteio.h"
#include "base/error.h"
#include "platform/pipe.h"

namespace omrel::devkit {

// A read or write reached its deadline.
extern const Error& errPipeTimeout;
// A read was stopped by PipeReader::interrupt().
extern const Error& errPipeInterrupted;

class PipeReader final : public ByteReader {
 public:
  PipeReader() = default;  // closed; movable, not copyable

  // This process's standard input (a duplicate of it; closing the reader
  // leaves the process's own standard input open).
  static Result<PipeReader> standardInput();

  bool isOpen() const;
  Result<size_t> read(std::span<char> buf) override;
  // Bounds every later read; nullopt removes the bound.
  void setDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Makes a blocked read and every later one stop waiting: each returns what
  // is already in the pipe, then fails with errPipeInterrupted.
  void interrupt();
  void close();

  // The platform's state; opaque outside pipe-*.cc.
  struct Impl;

 private:
  struct DeleteImpl {
    void operator()(Impl* impl) const;  // where Impl is complete
  };
  explicit PipeReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl, DeleteImpl> impl_;
  friend class PipePair;
};

class PipeWriter final : public ByteWriter {
 public:
  PipeWriter() = default;  // closed; movable, not copyable

  bool isOpen() const;
  // Writes all of data; a reader that has gone away gives an error, and so
  // does a reader that takes none of it before the deadline.
  Error write(std::string_view data) override;
  // Bounds every later write; nullopt removes the bound.
  void setDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Closing the writing end gives the reader end of input.
  void close();

  // The platform's state; opaque outside pipe-*.cc.
  struct Impl;

 private:
  struct DeleteImpl {
    void operator()(Impl* impl) const;  // where Impl is complete
  };
  explicit PipeWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl, DeleteImpl> impl_;
  friend class PipePair;
};

// Creation of pipes; used by the child-process code and by tests. Neither
// handle of a new pipe is inherited by a child process (close-on-exec on
// POSIX systems); a child gets its end explicitly (dup2 in the spawn actions
// on POSIX systems; on Windows, child_process-win32.cc allows inheritance for
// the moment of the start only).
class PipePair {
 public:
  struct Ends {
    PipeReader reader;
    PipeWriter writer;
  };
  // A new pipe whose ends are both used in this process. On Windows both are
  // opened for overlapped I/O, which is what gives reads and writes their
  // deadlines and lets interrupt() wake a read.
  [[nodiscard]] static Result<Ends> make();
  // A new pipe whose reader (childReads) or writer goes to a child process as
  // a standard stream, to be handed over through nativeHandle and closed here
  // once the child has its copy. That end is the ordinary blocking (on
  // Windows synchronous) handle a child expects its standard streams to be;
  // this process's end is non-blocking (on Windows overlapped) and behaves as
  // one from make().
  [[nodiscard]] static Result<Ends> makeForChild(bool childReads);
  // The native handle of each end (a file descriptor on POSIX), for handing
  // one end to a child process; the object keeps owning it.
  static intptr_t nativeHandle(const PipeReader& r);
  static intptr_t nativeHandle(const PipeWriter& w);

 private:
  static Result<Ends> open(PipeOptions options);
};

}  // namespace omrel::devkit
