// TcpSocket and TcpListener over the per-platform core (socket_core.h):
// turning addresses into socket addresses and back, the dial loop, the read,
// write and accept loops and every error text. No name is ever looked up:
// see TcpSocket::dial.
#include "platform/socket.h"

#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include "base/address.h"
#include "platform/socket_core.h"

namespace omrel {

const Error& errTimeout = Error::keep(Error::make("i/o timeout"));
const Error& errClosed = Error::keep(Error::make("use of closed network connection"));
const Error& errCanceled = Error::keep(Error::make("operation was canceled"));

namespace {

using sockcore::Direction;
using sockcore::Io;
using sockcore::Wait;

std::atomic<SocketFaultHook*> faultHook{nullptr};

// One address to connect to or listen on.
struct Endpoint {
  ipAddress ip{};   // IPv4 in mapped form
  bool v6 = false;  // an IPv6 socket (for ::ffff:a.b.c.d too)
  uint16_t port = 0;
};

std::string formatEndpoint(const Endpoint& e) {
  std::string out;
  if (e.v6) {
    out.append("[").append(formatIP(e.ip)).append("]");
  } else {
    for (int i = 12; i < 16; i++) {
      if (i > 12) out += '.';
      out += std::to_string(e.ip[i]);
    }
  }
  out.append(":").append(std::to_string(e.port));
  return out;
}

socklen_t toSockaddr(const Endpoint& e, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (e.v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(e.port);
    std::memcpy(&in6->sin6_addr, e.ip.data(), 16);
    return sizeof *in6;
  }
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  in->sin_family = AF_INET;
  in->sin_port = htons(e.port);
  std::memcpy(&in->sin_addr, e.ip.data() + 12, 4);
  return sizeof *in;
}

// Waits until c is ready for dir. Nil when it is; otherwise why the read,
// write or accept waiting on it ends: the deadline passed (errTimeout),
// shutdownNow woke it (errClosed), or the wait itself failed.
Error awaitReady(sockcore::Core& c, Direction dir, Deadline deadline) {
  Error err;
  switch (sockcore::wait(c, dir, deadline, err)) {
    case Wait::ready:
      return {};
    case Wait::timeout:
      return errTimeout;
    case Wait::woken:
      return errClosed;
    case Wait::failed:
      break;
  }
  return err;
}

Endpoint fromSockaddr(const sockaddr_storage& ss) {
  Endpoint e;
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    e.v6 = true;
    e.port = ntohs(in6->sin6_port);
    std::memcpy(e.ip.data(), &in6->sin6_addr, 16);
  } else {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    e.ip[10] = e.ip[11] = 0xff;
    e.port = ntohs(in->sin_port);
    std::memcpy(e.ip.data() + 12, &in->sin_addr, 4);
  }
  return e;
}

// The port as a decimal number, as a resolver reads a numeric service.
std::optional<uint16_t> parsePort(std::string_view s) {
  if (s.empty()) return 0;
  if (s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

Endpoint loopbackV4(uint16_t port) {
  Endpoint e;
  e.ip = *parseIP("127.0.0.1");
  e.port = port;
  return e;
}

Endpoint loopbackV6(uint16_t port) {
  Endpoint e;
  e.ip = *parseIP("::1");
  e.v6 = true;
  e.port = port;
  return e;
}

// The addresses that address ("host:port") stands for, in the order to try
// them, without asking any resolver (see TcpSocket::dial). With
// loopbackOnly an IP literal outside loopback is refused.
Error endpoints(std::string_view address, bool loopbackOnly, std::vector<Endpoint>& out) {
  auto [hp, err] = splitHostPort(address);
  if (err) return err;
  const std::optional<uint16_t> port = parsePort(hp.port);
  if (!port) return Error::make("lookup " + hp.port + ": unknown port");
  if (hp.host.empty() || hp.host == "localhost") {
    out = {loopbackV4(*port), loopbackV6(*port)};
    return {};
  }
  if (std::optional<ipAddress> ip = parseIP(hp.host)) {
    if (loopbackOnly && !isLoopback(*ip))
      return Error::make("lookup " + hp.host + ": no loopback address");
    Endpoint e;
    e.ip = *ip;
    e.v6 = hp.host.find(':') != std::string::npos;
    e.port = *port;
    out = {e};
    return {};
  }
  return Error::make("lookup " + hp.host + ": host names other than localhost are not resolved");
}

// How one connection attempt of TcpSocket::dial ended: connected, failed
// (cause says why), or woken by the cancellation.
struct Attempt {
  enum class End { connected, failed, woken };
  End end = End::failed;
  Error cause;
};

Attempt failedAttempt(Error cause) { return {Attempt::End::failed, std::move(cause)}; }

// Opens a stream socket on c and connects it to target, waiting until
// deadline for the connection to be made.
Attempt connectTo(sockcore::Core& c, const Endpoint& target, Deadline deadline) {
  if (Error err = sockcore::openStream(c, target.v6 ? AF_INET6 : AF_INET)) {
    return failedAttempt(Error::wrap("socket: ", err));
  }
  sockaddr_storage ss;
  const socklen_t len = toSockaddr(target, ss);
  Error err;
  const Io started = sockcore::connect(c, reinterpret_cast<const sockaddr*>(&ss), len, err);
  if (started == Io::failed) return failedAttempt(Error::wrap("connect: ", err));
  if (started == Io::wouldBlock) {
    switch (sockcore::wait(c, Direction::write, deadline, err)) {
      case Wait::timeout:
        return failedAttempt(errTimeout);
      case Wait::woken:
        return {Attempt::End::woken, {}};
      case Wait::failed:
        return failedAttempt(Error::wrap("wait: ", err));
      case Wait::ready:
        break;
    }
    if (Error result = sockcore::connectResult(c)) {
      return failedAttempt(Error::wrap("connect: ", result));
    }
  }
  return {Attempt::End::connected, {}};
}

// A move assignment that closes what held had before it takes from other, so
// that the old handle is never open beside the new one.
template <class Impl>
void closeFirstAndTake(std::unique_ptr<Impl>& held, std::unique_ptr<Impl>& other) {
  if (&held == &other) return;
  held.reset();
  held = std::move(other);
}

}  // namespace

void setSocketFaultHook(SocketFaultHook* hook) { faultHook = hook; }

namespace detail {
Error socketFault(SocketFaultHook::Op op, std::string_view remoteAddress) {
  SocketFaultHook* hook = faultHook.load(std::memory_order_acquire);
  return hook ? hook->before(op, remoteAddress) : Error();
}
}  // namespace detail

TcpSocket::TcpSocket() noexcept = default;
TcpSocket::~TcpSocket() = default;
TcpSocket::TcpSocket(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
TcpSocket::TcpSocket(TcpSocket&& other) noexcept = default;
TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  closeFirstAndTake(impl_, other.impl_);
  return *this;
}

Result<TcpSocket> TcpSocket::dial(std::string_view address, Deadline deadline,
                                  std::stop_token cancel) {
  const std::string dialPrefix = "dial tcp " + std::string(address) + ": ";
  if (Error err = sockcore::startup()) return {{}, Error::wrap(dialPrefix, err)};
  std::vector<Endpoint> targets;
  if (Error err = endpoints(address, false, targets)) return {{}, Error::wrap("dial tcp: ", err)};

  // One core serves every attempt. The cancellation callback touches only
  // the flag and the core's wake-up; it is removed before a connected socket
  // is handed out, so a late cancellation can never wake a socket in use
  // (which would read as shut down).
  auto [core, cerr] = sockcore::newCore();
  if (cerr) return {{}, Error::wrap(dialPrefix, cerr)};
  std::atomic<bool> canceled{false};
  sockcore::Core& c = *core;
  auto onCancelFn = [&canceled, &c] {
    canceled = true;
    sockcore::wake(c);
  };
  std::optional<std::stop_callback<decltype(onCancelFn)>> onCancel;
  onCancel.emplace(cancel, onCancelFn);

  Error first;
  for (const Endpoint& target : targets) {
    const std::string name = formatEndpoint(target);
    auto note = [&](const Error& cause) {
      if (!first) first = Error::wrap("dial tcp " + name + ": ", cause);
    };
    if (canceled) break;
    if (Clock::now() >= deadline) {
      note(errTimeout);
      break;
    }
    const Attempt attempt = connectTo(c, target, deadline);
    if (attempt.end == Attempt::End::woken) break;
    if (attempt.end == Attempt::End::failed) {
      note(attempt.cause);
      continue;
    }
    onCancel.reset();
    if (canceled) break;
    auto impl = std::make_unique<Impl>();
    impl->core = std::move(core);
    impl->remote = name;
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
  // After a short read the receive queue was empty: wait first, so that a
  // bundle that is still on its way costs a wait and a receive, not a
  // receive that finds nothing as well. After a full one, data is most
  // likely there: receive at once, without the wait.
  bool waitFirst = s.readDrained;
  for (;;) {
    if (s.closed) return {0, s.opError("read", errClosed)};
    if (deadline != noDeadline && Clock::now() >= deadline)
      return {0, s.opError("read", errTimeout)};
    size_t n = 0;
    Error err;
    switch (waitFirst ? Io::wouldBlock : sockcore::recv(*s.core, buf, n, err)) {
      case Io::done:
        s.readDrained = n < buf.size();
        if (n > 0) return {n, {}};
        // shutdownNow ends our own reading with an end of stream too.
        if (s.closed) return {0, s.opError("read", errClosed)};
        return {0, errEOF};
      case Io::failed:
        if (s.closed) return {0, s.opError("read", errClosed)};
        return {0, s.opError("read", err)};
      case Io::wouldBlock:
        break;
    }
    waitFirst = false;
    if (Error cause = awaitReady(*s.core, Direction::read, deadline)) {
      return {0, s.opError("read", cause)};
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
    size_t n = 0;
    Error err;
    switch (sockcore::send(*s.core, data, n, err)) {
      case Io::done:
        data.remove_prefix(n);
        continue;
      case Io::failed:
        if (s.closed) return s.opError("write", errClosed);
        return s.opError("write", err);
      case Io::wouldBlock:
        break;
    }
    if (Error cause = awaitReady(*s.core, Direction::write, deadline)) {
      return s.opError("write", cause);
    }
  }
  return {};
}

void TcpSocket::shutdownNow() noexcept {
  if (!impl_ || impl_->closed.exchange(true)) return;
  sockcore::shutdown(*impl_->core);
  sockcore::wake(*impl_->core);
}

void TcpSocket::shutdownSend() noexcept {
  if (!impl_ || impl_->closed) return;
  sockcore::shutdownSend(*impl_->core);
}

const std::string& TcpSocket::remoteAddress() const {
  static const std::string none;
  return impl_ ? impl_->remote : none;
}

Result<TcpEndpoints> TcpSocket::ends() const {
  if (!impl_) return {{}, errClosed};
  sockaddr_storage local, peer;
  socklen_t localLen = 0, peerLen = 0;
  if (Error err = sockcore::localAddress(*impl_->core, local, localLen)) return {{}, err};
  if (Error err = sockcore::peerAddress(*impl_->core, peer, peerLen)) return {{}, err};
  for (const sockaddr_storage* ss : {&local, &peer}) {
    if (ss->ss_family != AF_INET && ss->ss_family != AF_INET6)
      return {{}, Error::make("the socket is not a TCP/IP socket")};
  }
  const Endpoint l = fromSockaddr(local), r = fromSockaddr(peer);
  return {{{l.ip, l.port}, {r.ip, r.port}}, {}};
}

struct TcpListener::Impl {
  sockcore::CorePtr core;
  std::atomic<bool> closed{false};
  std::string address;
  uint16_t port = 0;
};

TcpListener::TcpListener() noexcept = default;
TcpListener::~TcpListener() = default;
TcpListener::TcpListener(TcpListener&& other) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  closeFirstAndTake(impl_, other.impl_);
  return *this;
}

Result<TcpListener> TcpListener::listen(std::string_view address) {
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  if (Error err = sockcore::startup()) return {{}, Error::wrap(prefix, err)};
  std::vector<Endpoint> at;
  if (Error err = endpoints(address, true, at)) return {{}, Error::wrap(prefix, err)};
  auto [core, cerr] = sockcore::newCore();
  if (cerr) return {{}, Error::wrap(prefix, cerr)};
  sockaddr_storage ss;
  const socklen_t len = toSockaddr(at[0], ss);
  if (Error err = sockcore::listen(*core, reinterpret_cast<const sockaddr*>(&ss), len)) {
    return {{}, Error::wrap(prefix, err)};
  }
  sockaddr_storage bound;
  socklen_t boundLen = 0;
  if (Error err = sockcore::localAddress(*core, bound, boundLen))
    return {{}, Error::wrap(prefix, err)};
  auto impl = std::make_unique<Impl>();
  impl->core = std::move(core);
  const Endpoint e = fromSockaddr(bound);
  impl->address = formatEndpoint(e);
  impl->port = e.port;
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
  Impl& l = *impl_;
  const std::string prefix = "accept tcp " + l.address + ": ";
  for (;;) {
    if (l.closed) return {{}, Error::wrap(prefix, errClosed)};
    sockcore::CorePtr conn;
    sockaddr_storage peer;
    socklen_t len = 0;
    Error err;
    switch (sockcore::accept(*l.core, conn, peer, len, err)) {
      case Io::done: {
        auto impl = std::make_unique<TcpSocket::Impl>();
        impl->core = std::move(conn);
        impl->remote = formatEndpoint(fromSockaddr(peer));
        return {TcpSocket(std::move(impl)), {}};
      }
      case Io::failed:
        return {{}, Error::wrap(prefix, err)};
      case Io::wouldBlock:
        break;
    }
    if (Error cause = awaitReady(*l.core, Direction::read, deadline)) {
      return {{}, Error::wrap(prefix, cause)};
    }
  }
}

void TcpListener::shutdownNow() noexcept {
  if (!impl_ || impl_->closed.exchange(true)) return;
  sockcore::wake(*impl_->core);
}

}  // namespace omrel
