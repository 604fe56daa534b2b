// TCP for the daemon connection: a connected stream socket (TcpSocket) and a
// loopback listener (TcpListener) for tests and the development daemon.
//
// Every wait is bounded by an absolute Deadline (noDeadline waits without
// limit) and blocks on the socket itself; nothing polls. A TcpSocket is owned
// by one object and may be moved but not copied. One thread may read while
// another writes; shutdownNow may be called from any thread at any time and
// makes a read or write blocked on this socket, and every later one, fail at
// once with errClosed. The OS handle itself is released only by the
// destructor, so it can never be reused while another thread still waits on
// it.
//
// The logic is shared (socket.cc) over a small per-platform core
// (socket_core.h); OS error codes become Error values in syserror-posix.cc
// and syserror-win32.cc only. Texts look like
// "dial tcp 127.0.0.1:9700: connect: connection refused" or
// "read tcp 127.0.0.1:9700: i/o timeout".
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/address.h"
#include "base/clock.h"
#include "base/error.h"

namespace omrel {

// A deadline passed before the operation could finish ("i/o timeout").
extern const Error& errTimeout;
// The socket was shut down by shutdownNow ("use of closed network connection").
extern const Error& errClosed;
// A dial was cancelled through its stop token ("operation was canceled").
extern const Error& errCanceled;

// One end of a TCP connection: the address in 16-byte form (IPv4 as
// ::ffff:a.b.c.d, whichever family the socket has) and the port.
struct TcpEndpoint {
  ipAddress ip{};
  uint16_t port = 0;
  friend bool operator==(const TcpEndpoint&, const TcpEndpoint&) = default;
};

// Both ends of a connection as the system names them: the four values that
// find it in the system's connection tables.
struct TcpEndpoints {
  TcpEndpoint local;
  TcpEndpoint remote;
};

class TcpSocket {
 public:
  TcpSocket() noexcept;  // not connected; every operation fails with errClosed
  ~TcpSocket();
  TcpSocket(TcpSocket&& other) noexcept;
  TcpSocket& operator=(TcpSocket&& other) noexcept;  // closes the old socket first
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Connects to address ("host:port" with a decimal port; the host an IPv4
  // literal, a bracketed IPv6 literal or "localhost"). No resolver is ever
  // asked, so nothing depends on the C library's name-service modules (the
  // release executable is linked statically) or on a hosts file:
  // "localhost" (and an empty host) is dialled as 127.0.0.1 and then ::1,
  // IPv4 first because a daemon listens there by default and on a machine
  // without IPv6 the error then reported is the meaningful one. Any other
  // name fails ("lookup NAME: host names other than localhost are not
  // resolved"): the bridge only ever dials loopback hosts. Each address is
  // tried in turn until one connects; the error of the first attempt is
  // reported when none does. An IPv4-mapped IPv6 literal (::ffff:127.0.0.1)
  // connects over IPv4 on every platform. The attempt ends with errTimeout
  // at deadline and with errCanceled as soon as cancel is requested.
  [[nodiscard]] static Result<TcpSocket> dial(std::string_view address, Deadline deadline,
                                              std::stop_token cancel = {});

  bool valid() const noexcept { return impl_ != nullptr; }

  // Reads at least one and at most buf.size() bytes, waiting until deadline.
  // At the end of the peer's stream it returns 0 with errEOF.
  [[nodiscard]] Result<size_t> read(std::span<char> buf, Deadline deadline);

  // Writes all of data, waiting until deadline. On failure part of data may
  // have been sent.
  [[nodiscard]] Error write(std::string_view data, Deadline deadline);

  // Ends the connection in both directions from any thread (see above). The
  // peer sees the end of the stream. Idempotent.
  void shutdownNow() noexcept;

  // Ends the sending side only, from any thread: the peer reads everything
  // written before, then the end of the stream. Reading goes on until the
  // peer ends its side; a later write fails. Nothing once shut down.
  void shutdownSend() noexcept;

  // The peer's address as "host:port" ("[::1]:9700" for IPv6).
  const std::string& remoteAddress() const;

  // Both ends as the system sees them (getsockname and getpeername). Fails
  // for a socket that is not connected or not TCP over IP.
  [[nodiscard]] Result<TcpEndpoints> ends() const;

  struct Impl;  // per platform

 private:
  explicit TcpSocket(std::unique_ptr<Impl> impl) noexcept;
  friend class TcpListener;
  friend TcpSocket adoptStreamSocket(int fd, std::string remote);  // socket-posix.h
  std::unique_ptr<Impl> impl_;
};

class TcpListener {
 public:
  TcpListener() noexcept;
  ~TcpListener();
  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Listens on address ("127.0.0.1:0" for any free port, "[::1]:9700",
  // "localhost:9700", which is 127.0.0.1). Only loopback addresses are
  // accepted; as for dial, no name but localhost is known.
  [[nodiscard]] static Result<TcpListener> listen(std::string_view address);

  bool valid() const noexcept { return impl_ != nullptr; }

  // The address actually bound, as "host:port" (the port chosen when 0 was asked).
  const std::string& address() const;
  uint16_t port() const;

  // Waits until deadline for the next connection.
  [[nodiscard]] Result<TcpSocket> accept(Deadline deadline = noDeadline);

  // Makes a blocked and every later accept fail at once with errClosed; any
  // thread.
  void shutdownNow() noexcept;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A seam for fault-injection tests, never installed in production: while a
// hook is installed, every TcpSocket read and write asks it first, and a call
// that the hook fails does no I/O, shuts its socket down (as a broken
// connection would) and returns the hook's error wrapped like a socket error
// ("read tcp 127.0.0.1:9700: injected"). The hook is called on the thread of
// the read or write, so it must be thread-safe, and it must stay alive until
// it has been removed.
class SocketFaultHook {
 public:
  enum class Op { read, write };
  virtual ~SocketFaultHook() = default;
  // Nil lets the call go ahead. remoteAddress is the socket's peer.
  virtual Error before(Op op, std::string_view remoteAddress) = 0;
};
// Installs hook (nullptr removes it). For tests only.
void setSocketFaultHook(SocketFaultHook* hook);

namespace detail {
// The installed hook's verdict on one call; nil when no hook is installed.
Error socketFault(SocketFaultHook::Op op, std::string_view remoteAddress);
}  // namespace detail

}  // namespace omrel
