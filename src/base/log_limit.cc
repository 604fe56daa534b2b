/*
 * A bucket of credit measured in clock time: each write first adds the time since the last refill,
 * capped at the burst, then either spends one line's cost or counts the line as left out.
 */
#include "base/log_limit.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/log_text.h"

namespace omrel {

LogRateLimit::LogRateLimit(ByteWriter& out, Clock::time_point (*now)())
    : out_(out), now_(now), refilled_(now()) {}

Error LogRateLimit::write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  const Clock::time_point now = now_();
  credit_ = std::min(credit_ + (now - refilled_), lineCost * burstLines);
  refilled_ = now;
  if (credit_ < lineCost) {
    ++leftOut_;
    lastLeftOut_ = now;
    return {};
  }
  // The count goes out before the passing line, so the report precedes it.
  if (leftOut_ > 0 && now - lastLeftOut_ >= floodQuiet) writeLeftOut();
  credit_ -= lineCost;
  (void)out_.write(line);
  return {};
}

void LogRateLimit::flush() {
  std::lock_guard<std::mutex> lock(mu_);
  if (leftOut_ > 0) writeLeftOut();
}

void LogRateLimit::writeLeftOut() {
  std::array<char, logLineBytes> line;
  const std::string text = "left out " + std::to_string(leftOut_) + " log lines: more than " +
                           std::to_string(burstLines) + " at once or " +
                           std::to_string(linesPerSecond) + " a second";
  (void)out_.write(std::string_view(line.data(), formatLogLine(text, line)));
  leftOut_ = 0;
}

}  // namespace omrel
