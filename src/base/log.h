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
  explicit Logf(ByteWriter& w) : w_(&w) {}
  void operator()(std::string_view text) const;

 private:
  ByteWriter* w_;
};

}  // namespace omrel
