// The per-platform core under TcpSocket and TcpListener (socket.cc): one OS
// socket with its wake-up, and the few calls whose form differs between
// POSIX sockets (socket-posix.cc) and Winsock (socket-win32.cc). Everything
// else (addresses, the dial loop, read and write loops, error texts) is
// shared in socket.cc. OS error codes become Error values through
// syserror.h only. Private to src/platform/.
//
// A Core is used by at most one reader and one writer thread at a time;
// wake() may be called from any thread at any time.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "platform/socket.h"

#ifdef _WIN32
#include "platform/win32.h"
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace omrel::sockcore {

struct Core;  // per platform
struct CoreDelete {
  void operator()(Core* c) const noexcept;
};
using CorePtr = std::unique_ptr<Core, CoreDelete>;

// The outcome of one non-blocking call.
enum class Io { done, wouldBlock, failed };
// The outcome of a wait.
enum class Wait { ready, timeout, woken, failed };
// What a wait is for: reading or accepting, writing or connecting.
enum class Direction { read, write };

// Anything the network layer needs before its first socket (Winsock).
[[nodiscard]] Error startup();

// A core with its wake-up and no socket yet.
[[nodiscard]] Result<CorePtr> newCore();

// Creates c's stream socket for family (AF_INET or AF_INET6), closing the
// one it had: non-blocking, not inherited by child processes, without
// Nagle's delay, and for AF_INET6 open to IPv4-mapped addresses.
[[nodiscard]] Error openStream(Core& c, int family);

// Starts connecting. Io::wouldBlock: in progress, wait for Direction::write
// and then ask connectResult.
[[nodiscard]] Io connect(Core& c, const sockaddr* sa, socklen_t len, Error& err);
[[nodiscard]] Error connectResult(Core& c);

// Waits until c is ready for dir, wake() was called, or deadline passes.
[[nodiscard]] Wait wait(Core& c, Direction dir, Deadline deadline, Error& err);

// One recv / send. For recv, Io::done with n == 0 is the end of the stream.
[[nodiscard]] Io recv(Core& c, std::span<char> buf, size_t& n, Error& err);
[[nodiscard]] Io send(Core& c, std::string_view data, size_t& n, Error& err);

// Creates c's socket, binds it to sa and listens. The error names the step
// ("bind: address already in use").
[[nodiscard]] Error listen(Core& c, const sockaddr* sa, socklen_t len);
// Takes the next connection of listener l into a core for it.
[[nodiscard]] Io accept(Core& l, CorePtr& into, sockaddr_storage& peer, socklen_t& len, Error& err);
[[nodiscard]] Error localAddress(Core& c, sockaddr_storage& out, socklen_t& len);
[[nodiscard]] Error peerAddress(Core& c, sockaddr_storage& out, socklen_t& len);

// Ends the connection in both directions; the peer sees the end of stream.
void shutdown(Core& c) noexcept;
// Ends the sending side only: the peer reads what was sent, then the end of
// the stream; reading goes on.
void shutdownSend(Core& c) noexcept;
// From now on every wait on c returns Wait::woken at once. Any thread.
void wake(Core& c) noexcept;

}  // namespace omrel::sockcore

namespace omrel {

// Shared by socket.cc and the platform files (adoptStreamSocket).
struct TcpSocket::Impl {
  sockcore::CorePtr core;
  std::atomic<bool> closed{false};
  std::string remote;
  // The last read took less than it asked for: the socket's receive queue is
  // most likely empty, and the next read waits before it receives instead of
  // trying a receive that would only say so. The reading thread's alone.
  bool readDrained = false;

  Error opError(const char* op, const Error& cause) const {
    return Error::wrap(std::string(op) + " tcp " + remote + ": ", cause);
  }
};

}  // namespace omrel
