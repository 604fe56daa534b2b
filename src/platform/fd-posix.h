// POSIX only, for the platform's own files: a file descriptor that is closed
// when its holder goes out of scope. Not copyable, not movable; one scope
// owns it and uses it from the thread that opened it.
#pragma once

#include <unistd.h>

namespace omrel {

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace omrel
