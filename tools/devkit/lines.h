// Lines out of a byte stream that arrives in pieces (a child's output, typed
// input): add() takes what one read gave and hands on each whole line, without
// its line feed; the rest waits for the next piece. Belongs to the thread
// that reads the stream.
#pragma once

#include <string>
#include <string_view>

namespace omrel::devkit {

class LineSplitter {
 public:
  // Appends bytes and calls onLine(std::string line) for every line now whole.
  template <class OnLine>
  void add(std::string_view bytes, OnLine&& onLine) {
    pending_.append(bytes);
    size_t eol;
    while ((eol = pending_.find('\n')) != std::string::npos) {
      std::string line = pending_.substr(0, eol);
      pending_.erase(0, eol + 1);
      onLine(std::move(line));
    }
  }

  // The bytes after the last line feed.
  const std::string& pending() const { return pending_; }
  void clearPending() { pending_.clear(); }

 private:
  std::string pending_;
};

}  // namespace omrel::devkit
