// The socket core over POSIX sockets. Every socket is non-blocking; a wait is
// one poll() on the socket and the core's wake descriptor (an eventfd on
// Linux, a pipe elsewhere), with a time-out up to the deadline. wake()
// signals that descriptor, so a waiting thread returns at once.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/eventfd.h>
#endif

#include <cerrno>
#include <climits>

#include "platform/pipe.h"
#include "platform/socket-posix.h"
#include "platform/socket_core.h"
#include "platform/syserror.h"

namespace omrel::sockcore {
namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

bool setNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
         fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

void tuneStream(int fd) {
  // Frames are written whole; do not hold small ones back.
  int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifdef SO_NOSIGPIPE
  (void)setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

int pollTimeoutMs(Deadline deadline) {
  if (deadline == noDeadline) return -1;
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Round up, so that a wait never ends just before its deadline and spins.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

struct Core {
  int fd = -1;
  // A descriptor that becomes readable, and stays so, once signalled.
  int wakeRead = -1;
  int wakeWrite = -1;

  ~Core() {
    closeSocket();
    if (wakeRead >= 0) ::close(wakeRead);
    if (wakeWrite >= 0 && wakeWrite != wakeRead) ::close(wakeWrite);
  }
  void closeSocket() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  Error openWaker() {
#if defined(__linux__)
    wakeRead = wakeWrite = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return wakeRead >= 0 ? Error() : socketError(errno);
#else
    auto [ends, err] = openPipe({.asyncRead = true, .asyncWrite = true});
    if (err) return err;
    wakeRead = ends.read.release();
    wakeWrite = ends.write.release();
    return {};
#endif
  }
};

void CoreDelete::operator()(Core* c) const noexcept { delete c; }

Error startup() { return {}; }

Result<CorePtr> newCore() {
  CorePtr c(new Core);
  if (Error err = c->openWaker()) return {nullptr, err};
  return {std::move(c), {}};
}

Error openStream(Core& c, int family) {
  c.closeSocket();
  c.fd = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (c.fd < 0) return socketError(errno);
  if (!setNonBlocking(c.fd)) return socketError(errno);
  tuneStream(c.fd);
  if (family == AF_INET6) {
    // IPv4-mapped addresses (::ffff:127.0.0.1) go out over IPv4.
    int zero = 0;
    (void)setsockopt(c.fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  return {};
}

Io connect(Core& c, const sockaddr* sa, socklen_t len, Error& err) {
  int rc;
  do {
    rc = ::connect(c.fd, sa, len);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return Io::done;
  if (errno == EINPROGRESS) return Io::wouldBlock;
  err = socketError(errno);
  return Io::failed;
}

Error connectResult(Core& c) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err != 0 ? socketError(err) : Error();
}

Wait wait(Core& c, Direction dir, Deadline deadline, Error& err) {
  const short events = dir == Direction::read ? POLLIN : POLLOUT;
  for (;;) {
    pollfd fds[2] = {{c.fd, events, 0}, {c.wakeRead, POLLIN, 0}};
    const int n = poll(fds, 2, pollTimeoutMs(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = socketError(errno);
      return Wait::failed;
    }
    if (fds[1].revents != 0) return Wait::woken;
    // Errors and hang-ups count as ready: the next call on fd reports them.
    if (fds[0].revents != 0) return Wait::ready;
    if (Clock::now() >= deadline) return Wait::timeout;
  }
}

// One recv or send: call() until it is not interrupted, its count in n.
template <class Call>
Io transfer(Call call, size_t& n, Error& err) {
  for (;;) {
    const ssize_t done = call();
    if (done >= 0) {
      n = static_cast<size_t>(done);
      return Io::done;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::wouldBlock;
    err = socketError(errno);
    return Io::failed;
  }
}

Io recv(Core& c, std::span<char> buf, size_t& n, Error& err) {
  return transfer([&] { return ::recv(c.fd, buf.data(), buf.size(), 0); }, n, err);
}

Io send(Core& c, std::string_view data, size_t& n, Error& err) {
  return transfer([&] { return ::send(c.fd, data.data(), data.size(), kSendFlags); }, n, err);
}

Error listen(Core& c, const sockaddr* sa, socklen_t len) {
  c.closeSocket();
  c.fd = ::socket(sa->sa_family, SOCK_STREAM, IPPROTO_TCP);
  if (c.fd < 0) return Error::wrap("socket: ", socketError(errno));
  int one = 1;
  (void)setsockopt(c.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (!setNonBlocking(c.fd)) return Error::wrap("socket: ", socketError(errno));
  if (::bind(c.fd, sa, len) != 0) return Error::wrap("bind: ", socketError(errno));
  if (::listen(c.fd, 64) != 0) return Error::wrap("listen: ", socketError(errno));
  return {};
}

Io accept(Core& l, CorePtr& into, sockaddr_storage& peer, socklen_t& len, Error& err) {
  for (;;) {
    len = sizeof peer;
    const int fd = ::accept(l.fd, reinterpret_cast<sockaddr*>(&peer), &len);
    if (fd >= 0) {
      auto [c, cerr] = newCore();
      if (cerr || !setNonBlocking(fd)) {
        err = cerr ? cerr : socketError(errno);
        ::close(fd);
        return Io::failed;
      }
      c->fd = fd;
      tuneStream(fd);
      into = std::move(c);
      return Io::done;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::wouldBlock;
    err = socketError(errno);
    return Io::failed;
  }
}

Error localAddress(Core& c, sockaddr_storage& out, socklen_t& len) {
  len = sizeof out;
  if (getsockname(c.fd, reinterpret_cast<sockaddr*>(&out), &len) != 0) {
    return Error::wrap("getsockname: ", socketError(errno));
  }
  return {};
}

Error peerAddress(Core& c, sockaddr_storage& out, socklen_t& len) {
  len = sizeof out;
  if (getpeername(c.fd, reinterpret_cast<sockaddr*>(&out), &len) != 0) {
    return Error::wrap("getpeername: ", socketError(errno));
  }
  return {};
}

void shutdown(Core& c) noexcept { (void)::shutdown(c.fd, SHUT_RDWR); }

void shutdownSend(Core& c) noexcept { (void)::shutdown(c.fd, SHUT_WR); }

void wake(Core& c) noexcept {
  // Async-signal-safe and callable from any thread.
#if defined(__linux__)
  const uint64_t one = 1;
  (void)!::write(c.wakeWrite, &one, sizeof one);
#else
  const char b = 1;
  (void)!::write(c.wakeWrite, &b, 1);
#endif
}

}  // namespace omrel::sockcore

namespace omrel {

TcpSocket adoptStreamSocket(int fd, std::string remote) {
  auto [core, err] = sockcore::newCore();
  if (err || !sockcore::setNonBlocking(fd)) {
    ::close(fd);
    return {};
  }
  core->fd = fd;
  sockcore::tuneStream(fd);
  auto impl = std::make_unique<TcpSocket::Impl>();
  impl->core = std::move(core);
  impl->remote = std::move(remote);
  return TcpSocket(std::move(impl));
}

}  // namespace omrel
