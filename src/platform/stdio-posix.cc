#include "platform/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/stdio_handles.h"
#include "platform/syserror.h"

namespace omrel {
namespace {

// Waits until fd is ready for events. A launcher may hand the bridge streams
// with O_NONBLOCK set; a read or write that would block then waits here
// instead of failing. Errors of poll itself are left to the next call.
void waitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

void initStdio() {
  // A launcher may start the bridge with a standard descriptor closed. The
  // next descriptor opened would then take its number: a socket or the
  // interrupt watch's pipe would be read as the extension's input, or
  // written to as its output. Each closed one is opened on the null device
  // first, read-only: as input it is at its end at once, and as output every
  // write fails, as for a closed stream.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is fd itself, since the ones below it are open.
    int opened;
    do {
      opened = ::open("/dev/null", O_RDONLY | O_NOCTTY);
    } while (opened < 0 && errno == EINTR);
    if (opened >= 0 && opened != fd) {
      (void)::dup2(opened, fd);
      ::close(opened);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
#ifdef F_SETPIPE_SZ
  // Linux: let a pipe to the browser hold a whole frame of up to 1 MiB, so a
  // large frame goes in with one or two wake-ups of the reader rather than
  // one per 64 KiB. Refused when standard output is not a pipe or the
  // system's limit is lower; the write works the same either way.
  (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
#endif
}

Result<size_t> readHandle(NativeHandle fd, std::span<char> buf) {
  if (buf.empty()) return {0, {}};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, errEOF};
    if (errno == EINTR) continue;
    if (wouldBlock(errno)) {
      waitReady(fd, POLLIN);
      continue;
    }
    return {0, lastSystemError()};
  }
}

Error writeHandle(NativeHandle fd, std::string_view data) {
  // One write() in the normal case; a pipe may still take a large buffer in
  // parts, and a signal may interrupt it, so finish what is left.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (wouldBlock(errno)) {
        waitReady(fd, POLLOUT);
        continue;
      }
      return lastSystemError();
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

NativeHandle standardHandle(int stream) { return stream; }

}  // namespace omrel
