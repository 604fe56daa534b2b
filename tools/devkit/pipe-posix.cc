#include "pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/pipe.h"

namespace omrel::devkit {

const Error& errPipeTimeout = Error::keep(Error::make("i/o timeout"));
const Error& errPipeInterrupted = Error::keep(Error::make("interrupted"));

namespace {

Error osError(std::string_view what, int err) {
  return Error::make(std::string(what) + ": " + std::strerror(err));
}

// Milliseconds for poll() until the deadline: -1 without one, 0 when past.
int pollTimeout(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

// Pipe writes to a reader that has gone away must fail with EPIPE rather than
// end the process; ignoring the signal once is enough (children get the
// default back, see child_process-posix.cc).
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

struct PipeReader::Impl {
  PipeEnd fd;
  // A self-pipe: interrupt() writes one byte to its write end, which wakes
  // poll().
  PipeEnds wake;
  std::atomic<bool> interrupted{false};
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

void PipeReader::DeleteImpl::operator()(Impl* impl) const { delete impl; }
PipeReader::PipeReader(std::unique_ptr<Impl> impl) : impl_(impl.release()) {}

namespace {

Result<std::unique_ptr<PipeReader::Impl>> makeReaderImpl(PipeEnd fd) {
  auto impl = std::make_unique<PipeReader::Impl>();
  impl->fd = std::move(fd);
  auto [wake, err] = openPipe({.asyncRead = true, .asyncWrite = true});
  if (err) return {nullptr, Error::wrap("pipe: ", err)};
  impl->wake = std::move(wake);
  return {std::move(impl), {}};
}

}  // namespace

Result<PipeReader> PipeReader::standardInput() {
  PipeEnd fd(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));
  if (!fd) return {{}, osError("standard input", errno)};
  auto [impl, err] = makeReaderImpl(std::move(fd));
  if (err) return {{}, err};
  return {PipeReader(std::move(impl)), {}};
}

bool PipeReader::isOpen() const { return impl_ && impl_->fd; }

Result<size_t> PipeReader::read(std::span<char> buf) {
  if (!isOpen()) return {0, Error::make("read: pipe is closed")};
  for (;;) {
    // Once interrupted, a read still returns what the pipe already holds.
    const bool stopped = impl_->interrupted.load();
    pollfd fds[2] = {{impl_->fd.get(), POLLIN, 0}, {impl_->wake.read.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, stopped ? 0 : pollTimeout(impl_->deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {0, osError("poll", errno)};
    }
    if (fds[0].revents != 0) {
      ssize_t got = ::read(impl_->fd.get(), buf.data(), buf.size());
      if (got > 0) return {static_cast<size_t>(got), {}};
      if (got == 0) return {0, errEOF};
      if (errno != EINTR && errno != EAGAIN) return {0, osError("read", errno)};
      if (!stopped) continue;
    }
    if (stopped || fds[1].revents != 0) {
      if (stopped) return {0, errPipeInterrupted};
      continue;  // look once more, now as interrupted
    }
    if (n == 0) return {0, errPipeTimeout};
  }
}

void PipeReader::setDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (impl_) impl_->deadline = deadline;
}

void PipeReader::interrupt() {
  if (!impl_) return;
  impl_->interrupted.store(true);
  char b = 0;
  (void)!::write(impl_->wake.write.get(), &b, 1);
}

void PipeReader::close() { impl_.reset(); }

struct PipeWriter::Impl {
  PipeEnd fd;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

void PipeWriter::DeleteImpl::operator()(Impl* impl) const { delete impl; }
PipeWriter::PipeWriter(std::unique_ptr<Impl> impl) : impl_(impl.release()) {}

bool PipeWriter::isOpen() const { return impl_ && impl_->fd; }

Error PipeWriter::write(std::string_view data) {
  if (!isOpen()) return Error::make("write: pipe is closed");
  while (!data.empty()) {
    ssize_t n = ::write(impl_->fd.get(), data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return osError("write", errno);
    // The pipe is full (only a non-blocking end gets here): wait until the
    // reader takes some, within the deadline.
    pollfd fd = {impl_->fd.get(), POLLOUT, 0};
    int ready = ::poll(&fd, 1, pollTimeout(impl_->deadline));
    if (ready < 0 && errno != EINTR) return osError("poll", errno);
    if (ready == 0) return errPipeTimeout;
  }
  return {};
}

void PipeWriter::setDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (impl_) impl_->deadline = deadline;
}

void PipeWriter::close() { impl_.reset(); }

Result<PipePair::Ends> PipePair::make() { return open({}); }

Result<PipePair::Ends> PipePair::makeForChild(bool childReads) {
  return open({.asyncRead = !childReads, .asyncWrite = childReads});
}

Result<PipePair::Ends> PipePair::open(PipeOptions options) {
  ignoreSigpipe();
  auto [ends, perr] = openPipe(options);
  if (perr) return {{}, Error::wrap("pipe: ", perr)};
  auto [rimpl, err] = makeReaderImpl(std::move(ends.read));
  if (err) return {{}, err};
  auto wimpl = std::make_unique<PipeWriter::Impl>();
  wimpl->fd = std::move(ends.write);
  return {Ends{PipeReader(std::move(rimpl)), PipeWriter(std::move(wimpl))}, {}};
}

intptr_t PipePair::nativeHandle(const PipeReader& r) { return r.isOpen() ? r.impl_->fd.get() : -1; }
intptr_t PipePair::nativeHandle(const PipeWriter& w) { return w.isOpen() ? w.impl_->fd.get() : -1; }

}  // namespace omrel::devkit
