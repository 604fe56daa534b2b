// The socket core over Winsock 2. Every socket is non-blocking through
// WSAEventSelect: a wait is one WSAWaitForMultipleEvents on the socket's
// network event, the waiting direction's ready event and the core's wake
// event, with a time-out up to the deadline. wake() sets the wake event, so
// a waiting thread returns at once.
//
// A socket has one network event for both directions, and WSAEnumNetworkEvents
// both reads and clears what it recorded. Whichever thread reads the record
// therefore passes each direction its part by setting that direction's ready
// event, so that a reader never swallows the wake-up a writer waits for.
#include <algorithm>
#include <climits>
#include <mutex>

#include "platform/socket_core.h"
#include "platform/syserror.h"
#include "platform/win32.h"

namespace omrel::sockcore {
namespace {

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

void tuneStream(SOCKET s) {
  // Frames are written whole; do not hold small ones back.
  BOOL one = TRUE;
  (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

}  // namespace

// The Winsock state of one socket: the socket, its network event, one ready
// event per direction and the wake event.
struct Core {
  SOCKET s = INVALID_SOCKET;
  WSAEVENT netEvent = WSA_INVALID_EVENT;
  Event readReady, writeReady, wake;
  std::mutex recordMu;  // serialises reading the network event record
  int connectError = 0;

  ~Core() { closeSocket(); }
  void closeSocket() {
    if (s != INVALID_SOCKET) closesocket(s);
    if (netEvent != WSA_INVALID_EVENT) WSACloseEvent(netEvent);
    s = INVALID_SOCKET;
    netEvent = WSA_INVALID_EVENT;
    readReady.reset();
    writeReady.reset();
    connectError = 0;
  }
  // Creates the socket, not inherited by child processes.
  Error create(int family) {
    closeSocket();
    s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return s == INVALID_SOCKET ? socketError(WSAGetLastError()) : Error();
  }
  // Ties the socket to a network event of its own for events.
  Error attach(long events) {
    netEvent = WSACreateEvent();
    if (netEvent == WSA_INVALID_EVENT) return socketError(WSAGetLastError());
    if (WSAEventSelect(s, netEvent, events) != 0) return socketError(WSAGetLastError());
    return {};
  }
};

void CoreDelete::operator()(Core* c) const noexcept { delete c; }

Error startup() {
  static int startError = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return startError == 0 ? Error() : socketError(startError);
}

Result<CorePtr> newCore() {
  CorePtr c(new Core);
  if (!c->readReady.ok() || !c->writeReady.ok() || !c->wake.ok()) {
    return {nullptr, socketError(static_cast<long>(GetLastError()))};
  }
  return {std::move(c), {}};
}

Error openStream(Core& c, int family) {
  if (Error err = c.create(family)) return err;
  if (Error err = c.attach(FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE)) return err;
  tuneStream(c.s);
  if (family == AF_INET6) {
    // A Windows IPv6 socket is IPv6-only unless told otherwise; IPv4-mapped
    // addresses (::ffff:127.0.0.1) then go out over IPv4.
    DWORD zero = 0;
    (void)setsockopt(c.s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero),
                     sizeof zero);
  }
  return {};
}

Io connect(Core& c, const sockaddr* sa, socklen_t len, Error& err) {
  if (::connect(c.s, sa, len) == 0) return Io::done;
  const int code = WSAGetLastError();
  if (code == WSAEWOULDBLOCK) return Io::wouldBlock;
  err = socketError(code);
  return Io::failed;
}

Error connectResult(Core& c) {
  std::lock_guard<std::mutex> lock(c.recordMu);
  return c.connectError != 0 ? socketError(c.connectError) : Error();
}

Wait wait(Core& c, Direction dir, Deadline deadline, Error& err) {
  const bool reading = dir == Direction::read;
  const long mine = reading ? FD_READ | FD_CLOSE | FD_ACCEPT : FD_WRITE | FD_CLOSE | FD_CONNECT;
  const Event& myReady = reading ? c.readReady : c.writeReady;
  for (;;) {
    WSAEVENT handles[3] = {c.netEvent, myReady.get(), c.wake.get()};
    const DWORD rc = WSAWaitForMultipleEvents(3, handles, FALSE, waitTimeoutMs(deadline), FALSE);
    if (rc == WSA_WAIT_FAILED) {
      err = socketError(WSAGetLastError());
      return Wait::failed;
    }
    if (WaitForSingleObject(c.wake.get(), 0) == WAIT_OBJECT_0) return Wait::woken;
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
      std::lock_guard<std::mutex> lock(c.recordMu);
      if (WSAEnumNetworkEvents(c.s, c.netEvent, &ne) != 0) {
        err = socketError(WSAGetLastError());
        return Wait::failed;
      }
      if (ne.lNetworkEvents & FD_CONNECT) c.connectError = ne.iErrorCode[FD_CONNECT_BIT];
      if (ne.lNetworkEvents & (FD_READ | FD_CLOSE | FD_ACCEPT)) c.readReady.set();
      if (ne.lNetworkEvents & (FD_WRITE | FD_CLOSE | FD_CONNECT)) c.writeReady.set();
    }
    if (ne.lNetworkEvents & mine) {
      myReady.reset();
      return Wait::ready;
    }
  }
}

// One recv or send (at most INT_MAX bytes): call(len), its count in n.
template <class Call>
Io transfer(size_t size, Call call, size_t& n, Error& err) {
  const int done = call(static_cast<int>(std::min<size_t>(size, INT_MAX)));
  if (done >= 0) {
    n = static_cast<size_t>(done);
    return Io::done;
  }
  const int code = WSAGetLastError();
  if (code == WSAEWOULDBLOCK) return Io::wouldBlock;
  err = socketError(code);
  return Io::failed;
}

Io recv(Core& c, std::span<char> buf, size_t& n, Error& err) {
  return transfer(
      buf.size(), [&](int len) { return ::recv(c.s, buf.data(), len, 0); }, n, err);
}

Io send(Core& c, std::string_view data, size_t& n, Error& err) {
  return transfer(
      data.size(), [&](int len) { return ::send(c.s, data.data(), len, 0); }, n, err);
}

Error listen(Core& c, const sockaddr* sa, socklen_t len) {
  if (Error err = c.create(sa->sa_family)) return Error::wrap("socket: ", err);
  // Another program may not take over the port while it is ours.
  BOOL one = TRUE;
  (void)setsockopt(c.s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                   sizeof one);
  if (::bind(c.s, sa, len) != 0) return Error::wrap("bind: ", socketError(WSAGetLastError()));
  if (::listen(c.s, 64) != 0) return Error::wrap("listen: ", socketError(WSAGetLastError()));
  return c.attach(FD_ACCEPT);
}

Io accept(Core& l, CorePtr& into, sockaddr_storage& peer, socklen_t& len, Error& err) {
  for (;;) {
    len = sizeof peer;
    const SOCKET s = ::accept(l.s, reinterpret_cast<sockaddr*>(&peer), &len);
    if (s != INVALID_SOCKET) {
      auto [c, cerr] = newCore();
      if (cerr) {
        closesocket(s);
        err = cerr;
        return Io::failed;
      }
      c->s = s;
      // The accepted socket inherits the listener's event selection; give it its own.
      if (Error aerr = c->attach(FD_READ | FD_WRITE | FD_CLOSE)) {
        err = aerr;
        return Io::failed;
      }
      tuneStream(s);
      into = std::move(c);
      return Io::done;
    }
    const int code = WSAGetLastError();
    if (code == WSAECONNRESET) continue;
    if (code == WSAEWOULDBLOCK) return Io::wouldBlock;
    err = socketError(code);
    return Io::failed;
  }
}

Error localAddress(Core& c, sockaddr_storage& out, socklen_t& len) {
  len = sizeof out;
  if (getsockname(c.s, reinterpret_cast<sockaddr*>(&out), &len) != 0) {
    return Error::wrap("getsockname: ", socketError(WSAGetLastError()));
  }
  return {};
}

Error peerAddress(Core& c, sockaddr_storage& out, socklen_t& len) {
  len = sizeof out;
  if (getpeername(c.s, reinterpret_cast<sockaddr*>(&out), &len) != 0) {
    return Error::wrap("getpeername: ", socketError(WSAGetLastError()));
  }
  return {};
}

void shutdown(Core& c) noexcept { (void)::shutdown(c.s, SD_BOTH); }

void shutdownSend(Core& c) noexcept { (void)::shutdown(c.s, SD_SEND); }

void wake(Core& c) noexcept { c.wake.set(); }

}  // namespace omrel::sockcore
