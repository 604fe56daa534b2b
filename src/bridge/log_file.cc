/*
 * Sends each log line to standard error and appends it, after a UTC time stamp and the pid, to a
 * capped file. write writes standard error first, then builds the prefixed line outside the lock,
 * then appends under appendMu_. An atomic flag limits the report of a file failure to one.
 * logFilePrefix turns milliseconds since the epoch into a civil date and time.
 */
#include "bridge/log_file.h"

#include "base/log.h"
#include "platform/logfile.h"

namespace omrel {
namespace {

// v in decimal, with leading zeros up to width digits.
void appendPadded(std::string& out, int64_t v, size_t width) {
  const std::string digits = std::to_string(v);
  // Pads only when the number is shorter than width; longer numbers are kept whole.
  if (digits.size() < width) out.append(width - digits.size(), '0');
  out += digits;
}

}  // namespace

// Appending no data creates a missing file and reports whether it can be written.
Error LogFileTee::open() const { return appendToLogFile(path_, {}, cap_); }

Error LogFileTee::write(std::string_view data) {
  // The standard-error result is what callers get; failures of the file never reach them.
  const Error result = err_->write(data);
  std::string line = logFilePrefix(std::chrono::system_clock::now(), currentProcessId());
  line += data;
  Error appended;
  {
    const std::lock_guard lock(appendMu_);
    // The append helper gets the cap and does the rotation to PATH.1.
    appended = appendToLogFile(path_, line, cap_);
  }
  if (Error err = std::move(appended)) {
    // exchange lets only the first failing call report, even when both tasks fail at once; later
    // lines still try the file.
    if (!failureTold_.exchange(true)) {
      const Logf logf(*err_);
      logf("write to the log file " + path_ + ": " + err.text());
    }
  }
  return result;
}

std::string logFilePrefix(std::chrono::system_clock::time_point t, int64_t pid) {
  using namespace std::chrono;
  const int64_t ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  int64_t days = ms / 86400000;
  int64_t rest = ms % 86400000;
  // Rounds toward negative infinity for times before the epoch: ms = -1 gives days 0 and rest -1,
  // corrected to rest 86399999 and days -1, which prints 23:59:59.999 of the day before.
  if (rest < 0) rest += 86400000, --days;
  // The civil date of a day count since 1970-01-01 (proleptic Gregorian).
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // mp counts months from March (mp 0 is month 3), so January and February belong to the following
  // year and add one.
  const int64_t year = yoe + era * 400 + (month <= 2);
  std::string out;
  out.reserve(48);
  appendPadded(out, year, 4);
  out += '-';
  appendPadded(out, month, 2);
  out += '-';
  appendPadded(out, day, 2);
  out += 'T';
  // The hours, minutes, seconds and milliseconds all come from rest, which is always in [0,
  // 86400000).
  appendPadded(out, rest / 3600000, 2);
  out += ':';
  appendPadded(out, rest / 60000 % 60, 2);
  out += ':';
  appendPadded(out, rest / 1000 % 60, 2);
  out += '.';
  appendPadded(out, rest % 1000, 3);
  out += "Z [";
  out += std::to_string(pid);
  out += "] ";
  return out;
}

}  // namespace omrel
