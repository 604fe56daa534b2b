// The run's logger, over the log stream (standard error in production).
#pragma once

#include <string_view>

#include "base/byteio.h"

namespace omrel {

// The run's logger: each call writes "omrel-bridge: " + text + "\n" to the log
// stream with a single write, so lines from different tasks never interleave;
// the text is escaped and cut as formatLogLine (log_text.h) does, so a line
// stays one line of at most 4096 bytes. Write errors are ignored: there is
// nowhere left to report them.
class Logf {
 public:
  explicit Logf(ByteWriter& w, bool explainIgnored = false)
      : w_(&w), explainIgnored_(explainIgnored) {}
  void operator()(std::string_view text) const;
  // True when the run also writes a log file (the "log" key): then each frame
  // from the extension that the bridge ignores gets a line saying why.
  bool explainsIgnored() const { return explainIgnored_; }

 private:
  ByteWriter* w_;
  bool explainIgnored_;
};

}  // namespace omrel
