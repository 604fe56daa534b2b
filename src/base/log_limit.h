// A bound on the log's volume, in front of the log stream: each write is one
// log line (as Logf writes them), and lines pass while they come no faster
// than linesPerSecond on average, with a burst of burstLines on top. The
// rest are counted instead of written. Once the flood is over (the first
// line that passes floodQuiet or more after the last one left out) and at
// flush, one line says how many were left out; the lines that pass are
// written unchanged. A peer that makes the bridge log in a loop (error
// replies, frames while the daemon is away) cannot fill the disk of a
// browser that keeps the host's standard error.
//
// Thread-safe: the main task and a reader task log at once; each line goes
// out with one write under the limiter's lock. Owned by the entry point for
// the whole process.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "base/byteio.h"
#include "base/clock.h"
#include "base/error.h"

namespace omrel {

class LogRateLimit final : public ByteWriter {
 public:
  static constexpr int64_t burstLines = 100;
  static constexpr int64_t linesPerSecond = 10;
  static constexpr Clock::duration floodQuiet = std::chrono::seconds(1);

  // now: the clock (tests pass their own).
  explicit LogRateLimit(ByteWriter& out, Clock::time_point (*now)() = &Clock::now);

  // Writes line, or counts it; never fails (a log line has nowhere to go).
  Error write(std::string_view line) override;
  // Writes the line about what was left out, if anything was since the last.
  void flush();

 private:
  void writeLeftOut();

  ByteWriter& out_;
  Clock::time_point (*now_)();
  std::mutex mu_;
  // Each line that passes costs lineCost of credit; credit grows with time,
  // up to the burst's worth (integer time, so no rounding drifts).
  static constexpr Clock::duration lineCost =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / linesPerSecond;
  Clock::duration credit_ = lineCost * burstLines;
  Clock::time_point refilled_;
  Clock::time_point lastLeftOut_;
  int64_t leftOut_ = 0;  // since the last line that said so
};

}  // namespace omrel
