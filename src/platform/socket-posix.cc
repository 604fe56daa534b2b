// TCP over POSIX sockets. Every socket is non-blocking; a wait is one poll()
// on the socket and the socket's wake descriptor (an eventfd on Linux, a pipe
// elsewhere), with a time-out up to the deadline. shutdownNow and a dial's
// cancellation signal the wake descriptor, so a waiting thread returns at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/eventfd.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/socket-posix.h"
#include "platform/socket.h"
#include "platform/syserror.h"

namespace omrel {
namespace {

// Socket errors in fixed words, the same on every platform; anything else in
// the system's own (syserror.h).
Error sysError(int err) {
  const char* text = nullptr;
  switch (err) {
    case ECONNREFUSED: text = "connection refused"; break;
    case ECONNRESET: text = "connection reset by peer"; break;
    case ECONNABORTED: text = "software caused connection abort"; break;
    case EPIPE: text = "broken pipe"; break;
    case ETIMEDOUT: text = "connection timed out"; break;
    case EHOSTUNREACH: text = "no route to host"; break;
    case ENETUNREACH: text = "network is unreachable"; break;
    case EADDRINUSE: text = "address already in use"; break;
    case EADDRNOTAVAIL: text = "cannot assign requested address"; break;
    case EAFNOSUPPORT: text = "address family not supported by protocol"; break;
    case EACCES: text = "permission denied"; break;
    case EMFILE: text = "too many open files"; break;
    case ENFILE: text = "too many open files in system"; break;
    case ENOBUFS: text = "no buffer space available"; break;
    case ENOMEM: text = "cannot allocate memory"; break;
    default: break;
  }
  if (text) return Error::make(text);
  return systemError(err);
}

Error lookupError(int gai, int err) {
  switch (gai) {
    case EAI_NONAME: return Error::make("no such host");
#ifdef EAI_NODATA
#if EAI_NODATA != EAI_NONAME
    case EAI_NODATA: return Error::make("no such host");
#endif
#endif
    case EAI_SERVICE: return Error::make("unknown port");
    case EAI_AGAIN: return Error::make("temporary failure in name resolution");
    case EAI_SYSTEM: return sysError(err);
    default: {
      std::string s = gai_strerror(gai);
      if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
      return Error::make(s);
    }
  }
}

// A descriptor that becomes readable, and stays so, once signalled.
class Waker {
 public:
  Waker() {
#if defined(__linux__)
    readFd_ = writeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
#else
    int fds[2];
    if (pipe(fds) == 0) {
      for (int fd : fds) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      }
      readFd_ = fds[0], writeFd_ = fds[1];
    }
#endif
  }
  ~Waker() {
    if (readFd_ >= 0) close(readFd_);
    if (writeFd_ >= 0 && writeFd_ != readFd_) close(writeFd_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  bool ok() const { return readFd_ >= 0; }
  int fd() const { return readFd_; }
  // Async-signal-safe and callable from any thread.
  void signal() const {
#if defined(__linux__)
    const uint64_t one = 1;
    (void)!::write(writeFd_, &one, sizeof one);
#else
    const char b = 1;
    (void)!::write(writeFd_, &b, 1);
#endif
  }

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
};

int pollTimeoutMs(Deadline deadline) {
  if (deadline == noDeadline) return -1;
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Round up, so that a wait never ends just before its deadline and spins.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

enum class Wait { ready, timeout, woken, failed };

// Waits until fd has one of events, the waker fires, or deadline passes.
Wait waitFor(int fd, short events, const Waker& waker, Deadline deadline, int* err) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
    const int n = poll(fds, 2, pollTimeoutMs(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return Wait::failed;
    }
    if (fds[1].revents != 0) return Wait::woken;
    // Errors and hang-ups count as ready: the next call on fd reports them.
    if (fds[0].revents != 0) return Wait::ready;
    if (Clock::now() >= deadline) return Wait::timeout;
  }
}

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

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

std::string formatAddress(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(sa, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  std::string out;
  if (sa->sa_family == AF_INET6) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

bool isLoopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head) freeaddrinfo(head);
  }
};

// Resolves address into the list of socket addresses to try, in the
// resolver's order. For "localhost" only loopback addresses are kept.
Error resolve(std::string_view address, std::vector<sockaddr_storage>& out, std::vector<socklen_t>& lens,
              bool loopbackOnly) {
  auto [hp, err] = splitHostPort(address);
  if (err) return err;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  AddrInfoList list;
  const int rc = getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), hp.port.c_str(), &hints, &list.head);
  if (rc != 0) {
    return Error::wrap("lookup " + (rc == EAI_SERVICE ? hp.port : hp.host) + ": ", lookupError(rc, errno));
  }
  const bool keepLoopbackOnly = loopbackOnly || hp.host == "localhost";
  for (const addrinfo* ai = list.head; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (keepLoopbackOnly && !isLoopback(ai->ai_addr)) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    out.push_back(ss);
    lens.push_back(static_cast<socklen_t>(ai->ai_addrlen));
  }
  if (out.empty()) return Error::make("lookup " + hp.host + ": no loopback address");
  return {};
}

}  // namespace

struct TcpSocket::Impl {
  int fd = -1;
  Waker waker;
  std::atomic<bool> closed{false};
  std::string remote;

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
  Error opError(const char* op, const Error& cause) const {
    return Error::wrap(std::string(op) + " tcp " + remote + ": ", cause);
  }
};

TcpSocket::TcpSocket() noexcept = default;
TcpSocket::~TcpSocket() = default;
TcpSocket::TcpSocket(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
TcpSocket::TcpSocket(TcpSocket&& other) noexcept = default;
TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    impl_.reset();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

TcpSocket adoptStreamSocket(int fd, std::string remote) {
  auto impl = std::make_unique<TcpSocket::Impl>();
  impl->fd = fd;
  impl->remote = std::move(remote);
  if (!impl->waker.ok() || !setNonBlocking(fd)) return {};
  tuneStream(fd);
  return TcpSocket(std::move(impl));
}

Result<TcpSocket> TcpSocket::dial(std::string_view address, Deadline deadline, std::stop_token cancel) {
  const std::string dialPrefix = "dial tcp " + std::string(address) + ": ";
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
  if (Error err = resolve(address, addrs, lens, false)) return {{}, Error::wrap("dial tcp: ", err)};

  auto impl = std::make_unique<Impl>();
  if (!impl->waker.ok()) return {{}, Error::wrap(dialPrefix, sysError(errno))};
  // The callback touches only the flag and the waker. It is removed before
  // a connected socket is handed out, so a late cancellation can never
  // signal the waker of a socket in use (which would read as shut down).
  std::atomic<bool> canceled{false};
  const Waker& waker = impl->waker;
  auto onCancelFn = [&canceled, &waker] {
    canceled = true;
    waker.signal();
  };
  std::optional<std::stop_callback<decltype(onCancelFn)>> onCancel;
  onCancel.emplace(cancel, onCancelFn);

  Error first;
  for (size_t i = 0; i < addrs.size(); i++) {
    const auto* sa = reinterpret_cast<const sockaddr*>(&addrs[i]);
    const std::string target = formatAddress(sa, lens[i]);
    auto fail = [&](const Error& cause) {
      if (!first) first = Error::wrap("dial tcp " + target + ": ", cause);
      ::close(impl->fd);
      impl->fd = -1;
    };
    if (canceled) break;
    if (Clock::now() >= deadline) {
      if (!first) first = Error::wrap("dial tcp " + target + ": ", errTimeout);
      break;
    }
    impl->fd = ::socket(sa->sa_family, SOCK_STREAM, IPPROTO_TCP);
    if (impl->fd < 0) {
      if (!first) first = Error::wrap("dial tcp " + target + ": socket: ", sysError(errno));
      continue;
    }
    if (!setNonBlocking(impl->fd)) {
      fail(Error::wrap("socket: ", sysError(errno)));
      continue;
    }
    tuneStream(impl->fd);
    int rc;
    do {
      rc = ::connect(impl->fd, sa, lens[i]);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EINPROGRESS) {
      fail(Error::wrap("connect: ", sysError(errno)));
      continue;
    }
    if (rc != 0) {
      int err = 0;
      switch (waitFor(impl->fd, POLLOUT, waker, deadline, &err)) {
        case Wait::ready: break;
        case Wait::timeout: fail(errTimeout); continue;
        case Wait::woken: fail(errCanceled); continue;
        case Wait::failed: fail(Error::wrap("poll: ", sysError(err))); continue;
      }
      socklen_t len = sizeof err;
      if (getsockopt(impl->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        fail(Error::wrap("connect: ", sysError(err)));
        continue;
      }
    }
    onCancel.reset();
    if (canceled) {
      fail(errCanceled);
      break;
    }
    impl->remote = target;
    return {TcpSocket(std::move(impl)), {}};
  }
  if (canceled) return {{}, Error::wrap(dialPrefix, errCanceled)};
  return {{}, first};
}

Result<size_t> TcpSocket::read(std::span<char> buf, Deadline deadline) {
  if (!impl_) return {0, errClosed};
  Impl& s = *impl_;
  if (Error injected = detail::socketFault(SocketFaultHook::Op::read, s.remote)) {
    shutdownNow();
    return {0, s.opError("read", injected)};
  }
  if (buf.empty()) return {0, {}};
  for (;;) {
    if (s.closed) return {0, s.opError("read", errClosed)};
    if (deadline != noDeadline && Clock::now() >= deadline) return {0, s.opError("read", errTimeout)};
    const ssize_t n = ::recv(s.fd, buf.data(), buf.size(), 0);
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) {
      // shutdownNow ends our own reading with an end of stream too.
      if (s.closed) return {0, s.opError("read", errClosed)};
      return {0, errEOF};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (s.closed) return {0, s.opError("read", errClosed)};
      return {0, s.opError("read", sysError(errno))};
    }
    int err = 0;
    switch (waitFor(s.fd, POLLIN, s.waker, deadline, &err)) {
      case Wait::ready: break;
      case Wait::timeout: return {0, s.opError("read", errTimeout)};
      case Wait::woken: return {0, s.opError("read", errClosed)};
      case Wait::failed: return {0, s.opError("read", sysError(err))};
    }
  }
}

Error TcpSocket::write(std::string_view data, Deadline deadline) {
  if (!impl_) return errClosed;
  Impl& s = *impl_;
  if (Error injected = detail::socketFault(SocketFaultHook::Op::write, s.remote)) {
    shutdownNow();
    return s.opError("write", injected);
  }
  while (!data.empty()) {
    if (s.closed) return s.opError("write", errClosed);
    if (deadline != noDeadline && Clock::now() >= deadline) return s.opError("write", errTimeout);
    const ssize_t n = ::send(s.fd, data.data(), data.size(), kSendFlags);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (s.closed) return s.opError("write", errClosed);
      return s.opError("write", sysError(errno));
    }
    int err = 0;
    switch (waitFor(s.fd, POLLOUT, s.waker, deadline, &err)) {
      case Wait::ready: break;
      case Wait::timeout: return s.opError("write", errTimeout);
      case Wait::woken: return s.opError("write", errClosed);
      case Wait::failed: return s.opError("write", sysError(err));
    }
  }
  return {};
}

void TcpSocket::shutdownNow() noexcept {
  if (!impl_ || impl_->closed.exchange(true)) return;
  (void)::shutdown(impl_->fd, SHUT_RDWR);
  impl_->waker.signal();
}

const std::string& TcpSocket::remoteAddress() const {
  static const std::string none;
  return impl_ ? impl_->remote : none;
}

struct TcpListener::Impl {
  int fd = -1;
  Waker waker;
  std::atomic<bool> closed{false};
  std::string address;
  uint16_t port = 0;

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

TcpListener::TcpListener() noexcept = default;
TcpListener::~TcpListener() = default;
TcpListener::TcpListener(TcpListener&& other) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    impl_.reset();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Result<TcpListener> TcpListener::listen(std::string_view address) {
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
  if (Error err = resolve(address, addrs, lens, true)) return {{}, Error::wrap(prefix, err)};
  auto impl = std::make_unique<Impl>();
  if (!impl->waker.ok()) return {{}, Error::wrap(prefix, sysError(errno))};
  const auto* sa = reinterpret_cast<const sockaddr*>(&addrs[0]);
  impl->fd = ::socket(sa->sa_family, SOCK_STREAM, IPPROTO_TCP);
  if (impl->fd < 0) return {{}, Error::wrap(prefix + "socket: ", sysError(errno))};
  int one = 1;
  (void)setsockopt(impl->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (!setNonBlocking(impl->fd)) return {{}, Error::wrap(prefix + "socket: ", sysError(errno))};
  if (::bind(impl->fd, sa, lens[0]) != 0) return {{}, Error::wrap(prefix + "bind: ", sysError(errno))};
  if (::listen(impl->fd, 64) != 0) return {{}, Error::wrap(prefix + "listen: ", sysError(errno))};
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (getsockname(impl->fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return {{}, Error::wrap(prefix + "getsockname: ", sysError(errno))};
  }
  impl->address = formatAddress(reinterpret_cast<const sockaddr*>(&bound), len);
  impl->port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                                  : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
  TcpListener l;
  l.impl_ = std::move(impl);
  return {std::move(l), {}};
}

const std::string& TcpListener::address() const {
  static const std::string none;
  return impl_ ? impl_->address : none;
}

uint16_t TcpListener::port() const { return impl_ ? impl_->port : 0; }

Result<TcpSocket> TcpListener::accept(Deadline deadline) {
  if (!impl_) return {{}, errClosed};
  Impl& s = *impl_;
  const std::string prefix = "accept tcp " + s.address + ": ";
  for (;;) {
    if (s.closed) return {{}, Error::wrap(prefix, errClosed)};
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept(s.fd, reinterpret_cast<sockaddr*>(&peer), &len);
    if (fd >= 0) {
      auto impl = std::make_unique<TcpSocket::Impl>();
      impl->fd = fd;
      if (!impl->waker.ok() || !setNonBlocking(fd)) return {{}, Error::wrap(prefix, sysError(errno))};
      tuneStream(fd);
      impl->remote = formatAddress(reinterpret_cast<const sockaddr*>(&peer), len);
      return {TcpSocket(std::move(impl)), {}};
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {{}, Error::wrap(prefix, sysError(errno))};
    int err = 0;
    switch (waitFor(s.fd, POLLIN, s.waker, deadline, &err)) {
      case Wait::ready: break;
      case Wait::timeout: return {{}, Error::wrap(prefix, errTimeout)};
      case Wait::woken: return {{}, Error::wrap(prefix, errClosed)};
      case Wait::failed: return {{}, Error::wrap(prefix, sysError(err))};
    }
  }
}

void TcpListener::shutdownNow() noexcept {
  if (!impl_ || impl_->closed.exchange(true)) return;
  impl_->waker.signal();
}

}  // namespace omrel
