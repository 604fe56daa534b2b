// The log file the optional "log" key of bridge.json names: a log stream
// that writes every line to standard error unchanged and also appends it to
// the file, after a time stamp and the process id, so that an author can see
// what the bridge said whichever browser started it (several bridges may
// share one file). The file is capped at logFileCapBytes with one rotation
// (PATH.1). Made once at start-up by the entry point; write() is called by
// the main task and the reader task, each call one whole line; appends to
// the file are taken one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/byteio.h"
#include "base/error.h"

namespace omrel {

// The size at which the file is renamed to PATH.1 and a new one begun.
inline constexpr uint64_t logFileCapBytes = 1u << 20;

class LogFileTee final : public ByteWriter {
 public:
  LogFileTee(ByteWriter& standardError, std::string path, uint64_t capBytes = logFileCapBytes)
      : err_(&standardError), path_(std::move(path)), cap_(capBytes) {}

  // Creates the file when missing; the error says why it cannot be written
  // (the caller tells standard error and goes on without the file).
  [[nodiscard]] Error open() const;

  // Writes data (one log line) to standard error and returns that write's
  // result. The file gets the time stamp, the pid and data in one write; its
  // first failure is told on standard error once, and the file is tried
  // again for every later line.
  Error write(std::string_view data) override;

  const std::string& path() const { return path_; }

 private:
  ByteWriter* err_;
  std::string path_;
  uint64_t cap_;
  std::atomic<bool> failureTold_{false};
  // One append at a time within this process: an append is one write call,
  // which Windows keeps whole between processes, but Wine does not always
  // between two threads.
  std::mutex appendMu_;
};

// "2026-12-17T19:14:11.123Z [4242] ": the UTC time to the millisecond and the
// process id, as each line in the file starts.
std::string logFilePrefix(std::chrono::system_clock::time_point t, int64_t pid);

}  // namespace omrel
