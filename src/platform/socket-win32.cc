// TCP over Winsock 2. Every socket is non-blocking through WSAEventSelect: a
// wait is one WSAWaitForMultipleEvents on the socket's network event, the
// waiting direction's ready event and the socket's wake event, with a
// time-out up to the deadline. shutdownNow and a dial's cancellation set the
// wake event, so a waiting thread returns at once.
//
// A socket has one network event for both directions, and WSAEnumNetworkEvents
// both reads and clears what it recorded. Whichever thread reads the record
// therefore passes each direction its part by setting that direction's ready
// event, so that a reader never swallows the wake-up a writer waits for.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/socket.h"
#include "platform/syserror.h"
#include "platform/win32.h"

namespace omrel {
namespace {

// Socket errors in fixed words, the same on every platform; anything else in
// the system's own (syserror.h).
Error sysError(int err) {
  const char* text = nullptr;
  switch (err) {
    case WSAECONNREFUSED: text = "connection refused"; break;
    case WSAECONNRESET: text = "connection reset by peer"; break;
    case WSAECONNABORTED: text = "software caused connection abort"; break;
    case WSAESHUTDOWN: text = "broken pipe"; break;
    case WSAETIMEDOUT: text = "connection timed out"; break;
    case WSAEHOSTUNREACH: text = "no route to host"; break;
    case WSAENETUNREACH: text = "network is unreachable"; break;
    case WSAEADDRINUSE: text = "address already in use"; break;
    case WSAEADDRNOTAVAIL: text = "cannot assign requested address"; break;
    case WSAEAFNOSUPPORT: text = "address family not supported by protocol"; break;
    case WSAEACCES: text = "permission denied"; break;
    case WSAEMFILE: text = "too many open files"; break;
    case WSAENOBUFS: text = "no buffer space available"; break;
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA: text = "no such host"; break;
    case WSATYPE_NOT_FOUND: text = "unknown port"; break;
    case WSATRY_AGAIN: text = "temporary failure in name resolution"; break;
    case WSANOTINITIALISED: text = "winsock is not initialised"; break;
    default: break;
  }
  if (text) return Error::make(text);
  return systemError(err);
}

Error startWinsock() {
  static int startError = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return startError == 0 ? Error() : sysError(startError);
}

// A manual-reset Win32 event.
class Event {
 public:
  Event() : h_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Event() {
    if (h_) CloseHandle(h_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  bool ok() const { return h_ != nullptr; }
  HANDLE get() const { return h_; }
  void set() const { SetEvent(h_); }
  void reset() const { ResetEvent(h_); }

 private:
  HANDLE h_;
};

DWORD waitTimeoutMs(Deadline deadline) {
  if (deadline == noDeadline) return WSA_INFINITE;
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Round up, so that a wait never ends just before its deadline and spins.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms >= static_cast<long long>(WSA_INFINITE) ? WSA_INFINITE - 1 : static_cast<DWORD>(ms);
}

enum class Wait { ready, timeout, woken, failed };

// The Winsock state of one socket: the socket, its network event, one ready
// event per direction and the wake event.
struct SocketCore {
  SOCKET s = INVALID_SOCKET;
  WSAEVENT netEvent = WSA_INVALID_EVENT;
  Event readReady, writeReady, wake;
  std::mutex recordMu;  // serialises reading the network event record
  int connectError = 0;
  std::atomic<bool> closed{false};

  ~SocketCore() {
    if (s != INVALID_SOCKET) closesocket(s);
    if (netEvent != WSA_INVALID_EVENT) WSACloseEvent(netEvent);
  }

  // Creates the socket and ties it to the network event. Returns a WSA code.
  int open(int family) {
    if (!readReady.ok() || !writeReady.ok() || !wake.ok()) return static_cast<int>(GetLastError());
    s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return WSAGetLastError();
    return attach(FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE);
  }

  int attach(long events) {
    netEvent = WSACreateEvent();
    if (netEvent == WSA_INVALID_EVENT) return WSAGetLastError();
    if (WSAEventSelect(s, netEvent, events) != 0) return WSAGetLastError();
    return 0;
  }

  // Waits until the network record holds one of mine (FD_*_BIT flags), the
  // wake event is set, or deadline passes.
  Wait waitFor(long mine, const Event& myReady, Deadline deadline, int* err) {
    for (;;) {
      WSAEVENT handles[3] = {netEvent, myReady.get(), wake.get()};
      const DWORD rc = WSAWaitForMultipleEvents(3, handles, FALSE, waitTimeoutMs(deadline), FALSE);
      if (rc == WSA_WAIT_FAILED) {
        *err = WSAGetLastError();
        return Wait::failed;
      }
      if (wake.get() && WaitForSingleObject(wake.get(), 0) == WAIT_OBJECT_0) return Wait::woken;
      if (rc == WSA_WAIT_TIMEOUT) {
        if (Clock::now() >= deadline) return Wait::timeout;
        continue;
      }
      if (rc == WSA_WAIT_EVENT_0 + 1) {
        myReady.reset();
        return Wait::ready;
      }
      // The network event: read the record and hand each direction its part.
      WSANETWORKEVENTS ne{};
      {
        std::lock_guard<std::mutex> lock(recordMu);
        if (WSAEnumNetworkEvents(s, netEvent, &ne) != 0) {
          *err = WSAGetLastError();
          return Wait::failed;
        }
        if (ne.lNetworkEvents & FD_CONNECT) connectError = ne.iErrorCode[FD_CONNECT_BIT];
        if (ne.lNetworkEvents & (FD_READ | FD_CLOSE)) readReady.set();
        if (ne.lNetworkEvents & (FD_WRITE | FD_CLOSE | FD_CONNECT)) writeReady.set();
      }
      if (ne.lNetworkEvents & mine) {
        myReady.reset();
        return Wait::ready;
      }
    }
  }

  void shutdownNow() {
    if (closed.exchange(true)) return;
    (void)::shutdown(s, SD_BOTH);
    wake.set();
  }
};

void tuneStream(SOCKET s) {
  // Frames are written whole; do not hold small ones back.
  BOOL one = TRUE;
  (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

std::string formatAddress(const sockaddr* sa, int len) {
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
    const auto* a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(a, a + 16, loop)) return true;
    return std::equal(a, a + 12, mapped) && a[12] == 127;
  }
  return false;
}

struct Resolved {
  sockaddr_storage addr;
  int len;
};

// Resolves address into the socket addresses to try, in the resolver's
// order. For "localhost" only loopback addresses are kept.
Error resolve(std::string_view address, std::vector<Resolved>& out, bool loopbackOnly) {
  auto [hp, err] = splitHostPort(address);
  if (err) return err;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), hp.port.c_str(), &hints, &list);
  if (rc != 0) {
    return Error::wrap("lookup " + (rc == WSATYPE_NOT_FOUND ? hp.port : hp.host) + ": ", sysError(rc));
  }
  const bool keepLoopbackOnly = loopbackOnly || hp.host == "localhost";
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (keepLoopbackOnly && !isLoopback(ai->ai_addr)) continue;
    Resolved r{};
    std::memcpy(&r.addr, ai->ai_addr, ai->ai_addrlen);
    r.len = static_cast<int>(ai->ai_addrlen);
    out.push_back(r);
  }
  freeaddrinfo(list);
  if (out.empty()) return Error::make("lookup " + hp.host + ": no loopback address");
  return {};
}

}  // namespace

struct TcpSocket::Impl {
  SocketCore core;
  std::string remote;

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

Result<TcpSocket> TcpSocket::dial(std::string_view address, Deadline deadline, std::stop_token cancel) {
  const std::string dialPrefix = "dial tcp " + std::string(address) + ": ";
  if (Error err = startWinsock()) return {{}, Error::wrap(dialPrefix, err)};
  std::vector<Resolved> addrs;
  if (Error err = resolve(address, addrs, false)) return {{}, Error::wrap("dial tcp: ", err)};

  std::unique_ptr<Impl> impl;
  // One wake event serves every attempt; the callback touches only it and
  // the flag, and is removed before a connected socket is handed out.
  Event wake;
  if (!wake.ok()) return {{}, Error::wrap(dialPrefix, sysError(static_cast<int>(GetLastError())))};
  std::atomic<bool> canceled{false};
  auto onCancelFn = [&canceled, &wake] {
    canceled = true;
    wake.set();
  };
  std::optional<std::stop_callback<decltype(onCancelFn)>> onCancel;
  onCancel.emplace(cancel, onCancelFn);

  Error first;
  for (const Resolved& r : addrs) {
    const auto* sa = reinterpret_cast<const sockaddr*>(&r.addr);
    const std::string target = formatAddress(sa, r.len);
    auto note = [&](const Error& cause) {
      if (!first) first = Error::wrap("dial tcp " + target + ": ", cause);
    };
    if (canceled) break;
    if (Clock::now() >= deadline) {
      note(errTimeout);
      break;
    }
    impl = std::make_unique<Impl>();
    if (int err = impl->core.open(sa->sa_family)) {
      note(Error::wrap("socket: ", sysError(err)));
      continue;
    }
    tuneStream(impl->core.s);
    if (::connect(impl->core.s, sa, r.len) != 0 && WSAGetLastError() != WSAEWOULDBLOCK) {
      note(Error::wrap("connect: ", sysError(WSAGetLastError())));
      continue;
    }
    // Wait for FD_CONNECT; the dial's own wake event stands in for the
    // socket's, which nothing can signal yet.
    int err = 0;
    Wait w;
    for (;;) {
      WSAEVENT handles[2] = {impl->core.netEvent, wake.get()};
      const DWORD rc = WSAWaitForMultipleEvents(2, handles, FALSE, waitTimeoutMs(deadline), FALSE);
      if (rc == WSA_WAIT_FAILED) {
        err = WSAGetLastError();
        w = Wait::failed;
        break;
      }
      if (canceled) {
        w = Wait::woken;
        break;
      }
      if (rc == WSA_WAIT_TIMEOUT) {
        if (Clock::now() < deadline) continue;
        w = Wait::timeout;
        break;
      }
      WSANETWORKEVENTS ne{};
      if (WSAEnumNetworkEvents(impl->core.s, impl->core.netEvent, &ne) != 0) {
        err = WSAGetLastError();
        w = Wait::failed;
        break;
      }
      if (ne.lNetworkEvents & FD_WRITE) impl->core.writeReady.set();
      if (ne.lNetworkEvents & (FD_READ | FD_CLOSE)) impl->core.readReady.set();
      if (ne.lNetworkEvents & FD_CONNECT) {
        err = ne.iErrorCode[FD_CONNECT_BIT];
        w = Wait::ready;
        break;
      }
    }
    if (w == Wait::timeout) {
      note(errTimeout);
      continue;
    }
    if (w == Wait::woken) break;
    if (w == Wait::failed) {
      note(Error::wrap("wait: ", sysError(err)));
      continue;
    }
    if (err != 0) {
      note(Error::wrap("connect: ", sysError(err)));
      continue;
    }
    onCancel.reset();
    if (canceled) break;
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
  const int len = static_cast<int>(std::min<size_t>(buf.size(), INT_MAX));
  for (;;) {
    if (s.core.closed) return {0, s.opError("read", errClosed)};
    if (deadline != noDeadline && Clock::now() >= deadline) return {0, s.opError("read", errTimeout)};
    const int n = ::recv(s.core.s, buf.data(), len, 0);
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) {
      if (s.core.closed) return {0, s.opError("read", errClosed)};
      return {0, errEOF};
    }
    const int code = WSAGetLastError();
    if (s.core.closed) return {0, s.opError("read", errClosed)};
    if (code != WSAEWOULDBLOCK) return {0, s.opError("read", sysError(code))};
    int err = 0;
    switch (s.core.waitFor(FD_READ | FD_CLOSE, s.core.readReady, deadline, &err)) {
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
    if (s.core.closed) return s.opError("write", errClosed);
    if (deadline != noDeadline && Clock::now() >= deadline) return s.opError("write", errTimeout);
    const int len = static_cast<int>(std::min<size_t>(data.size(), INT_MAX));
    const int n = ::send(s.core.s, data.data(), len, 0);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    const int code = WSAGetLastError();
    if (s.core.closed) return s.opError("write", errClosed);
    if (code != WSAEWOULDBLOCK) return s.opError("write", sysError(code));
    int err = 0;
    switch (s.core.waitFor(FD_WRITE | FD_CLOSE, s.core.writeReady, deadline, &err)) {
      case Wait::ready: break;
      case Wait::timeout: return s.opError("write", errTimeout);
      case Wait::woken: return s.opError("write", errClosed);
      case Wait::failed: return s.opError("write", sysError(err));
    }
  }
  return {};
}

void TcpSocket::shutdownNow() noexcept {
  if (impl_) impl_->core.shutdownNow();
}

const std::string& TcpSocket::remoteAddress() const {
  static const std::string none;
  return impl_ ? impl_->remote : none;
}

struct TcpListener::Impl {
  SocketCore core;
  std::string address;
  uint16_t port = 0;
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
  if (Error err = startWinsock()) return {{}, Error::wrap(prefix, err)};
  std::vector<Resolved> addrs;
  if (Error err = resolve(address, addrs, true)) return {{}, Error::wrap(prefix, err)};
  auto impl = std::make_unique<Impl>();
  const auto* sa = reinterpret_cast<const sockaddr*>(&addrs[0].addr);
  SocketCore& c = impl->core;
  if (!c.readReady.ok() || !c.wake.ok()) return {{}, Error::wrap(prefix, sysError(static_cast<int>(GetLastError())))};
  c.s = WSASocketW(sa->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (c.s == INVALID_SOCKET) return {{}, Error::wrap(prefix + "socket: ", sysError(WSAGetLastError()))};
  // Another program may not take over the port while it is ours.
  BOOL one = TRUE;
  (void)setsockopt(c.s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (::bind(c.s, sa, addrs[0].len) != 0) return {{}, Error::wrap(prefix + "bind: ", sysError(WSAGetLastError()))};
  if (::listen(c.s, 64) != 0) return {{}, Error::wrap(prefix + "listen: ", sysError(WSAGetLastError()))};
  if (int err = c.attach(FD_ACCEPT)) return {{}, Error::wrap(prefix, sysError(err))};
  sockaddr_storage bound{};
  int len = sizeof bound;
  if (getsockname(c.s, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return {{}, Error::wrap(prefix + "getsockname: ", sysError(WSAGetLastError()))};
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
  Impl& l = *impl_;
  const std::string prefix = "accept tcp " + l.address + ": ";
  for (;;) {
    if (l.core.closed) return {{}, Error::wrap(prefix, errClosed)};
    sockaddr_storage peer{};
    int len = sizeof peer;
    const SOCKET s = ::accept(l.core.s, reinterpret_cast<sockaddr*>(&peer), &len);
    if (s != INVALID_SOCKET) {
      auto impl = std::make_unique<TcpSocket::Impl>();
      impl->core.s = s;
      // The accepted socket inherits the listener's event selection; give it its own.
      if (!impl->core.readReady.ok() || !impl->core.writeReady.ok() || !impl->core.wake.ok()) {
        return {{}, Error::wrap(prefix, sysError(static_cast<int>(GetLastError())))};
      }
      if (int err = impl->core.attach(FD_READ | FD_WRITE | FD_CLOSE)) return {{}, Error::wrap(prefix, sysError(err))};
      tuneStream(s);
      impl->remote = formatAddress(reinterpret_cast<const sockaddr*>(&peer), len);
      return {TcpSocket(std::move(impl)), {}};
    }
    const int code = WSAGetLastError();
    if (code == WSAECONNRESET) continue;
    if (code != WSAEWOULDBLOCK) return {{}, Error::wrap(prefix, sysError(code))};
    int err = 0;
    switch (l.core.waitFor(FD_ACCEPT, l.core.readReady, deadline, &err)) {
      case Wait::ready: break;
      case Wait::timeout: return {{}, Error::wrap(prefix, errTimeout)};
      case Wait::woken: return {{}, Error::wrap(prefix, errClosed)};
      case Wait::failed: return {{}, Error::wrap(prefix, sysError(err))};
    }
  }
}

void TcpListener::shutdownNow() noexcept {
  if (!impl_ || impl_->core.closed.exchange(true)) return;
  impl_->core.wake.set();
}

}  // namespace omrel
