#include "platform/pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/syserror.h"

namespace omrel {
namespace {

bool addFlags(int fd, int getCmd, int setCmd, int flags) {
  const int old = ::fcntl(fd, getCmd);
  return old >= 0 && ::fcntl(fd, setCmd, old | flags) == 0;
}

// pipe() and then close-on-exec, for systems without pipe2 (macOS): a child
// started by another thread between the two calls would inherit the ends.
// Compiled everywhere so that it is checked everywhere.
[[maybe_unused]] int pipeThenCloexec(int fds[2]) {
  if (::pipe(fds) != 0) return -1;
  for (int i = 0; i < 2; ++i) {
    if (!addFlags(fds[i], F_GETFD, F_SETFD, FD_CLOEXEC)) {
      const int saved = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      errno = saved;
      return -1;
    }
  }
  return 0;
}

int pipeCloexec(int fds[2]) {
#if defined(__APPLE__)
  return pipeThenCloexec(fds);
#else
  return ::pipe2(fds, O_CLOEXEC);
#endif
}

}  // namespace

void PipeEnd::reset() noexcept {
  if (h_ >= 0) ::close(h_);
  h_ = kNoHandle;
}

Result<PipeEnds> openPipe(PipeOptions options) {
  int fds[2];
  if (pipeCloexec(fds) != 0) return {{}, lastSystemError()};
  PipeEnds ends{PipeEnd(fds[0]), PipeEnd(fds[1])};
  if ((options.asyncRead && !addFlags(fds[0], F_GETFL, F_SETFL, O_NONBLOCK)) ||
      (options.asyncWrite && !addFlags(fds[1], F_GETFL, F_SETFL, O_NONBLOCK))) {
    return {{}, lastSystemError()};
  }
  return {std::move(ends), {}};
}

}  // namespace omrel
