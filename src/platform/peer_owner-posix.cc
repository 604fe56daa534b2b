// The owner lookup on POSIX systems. Linux: one socket-diagnostics request
// for the exact connection, answered synchronously by the kernel, then, when
// netlink is unavailable or leaves the owner open, the rows of /proc/net/tcp
// or /proc/net/tcp6. Other systems have neither, and are not checked.
#include "platform/peer_owner.h"

#include <unistd.h>

#if defined(__linux__)
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <optional>

#include "platform/fd-posix.h"
#include "platform/peer_owner_tables.h"
#include "platform/syserror.h"
#endif

namespace omrel {

#if defined(__linux__)

namespace {

using ownertables::DiagAnswer;

// The layouts peer_owner_tables.cc writes out by hand.
static_assert(sizeof(nlmsghdr) == ownertables::netlinkHeaderBytes);
static_assert(sizeof(inet_diag_req_v2) == ownertables::diagRequestBytes);
static_assert(sizeof(inet_diag_msg) == ownertables::diagMessageBytes);
static_assert(offsetof(inet_diag_msg, idiag_uid) == 64);
static_assert(offsetof(inet_diag_msg, id) == 4);
static_assert(SOCK_DIAG_BY_FAMILY == ownertables::sockDiagByFamily);
static_assert(AF_INET6 == 10 && ENOENT == 2);

// The kernel's answer for the socket whose own end is daemon and whose peer
// is bridge; an Error when netlink itself fails.
Result<DiagAnswer> askSockDiag(const TcpEndpoint& daemon, const TcpEndpoint& bridge) {
  ScopedFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.get() < 0) return {{}, Error::wrap("socket: ", lastSystemError())};
  constexpr uint32_t seq = 1;
  const std::string request = ownertables::diagRequest(daemon, bridge, seq);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl.get(), request.data(), request.size(), 0,
                    reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return {{}, Error::wrap("send: ", lastSystemError())};
  // The kernel answers while the request is sent, so the reply is queued
  // already: read without waiting, and an empty queue means no answer.
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(nl.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, Error::wrap("receive: ", lastSystemError())};
    const DiagAnswer a =
        ownertables::parseDiagReply({buf, static_cast<size_t>(n)}, seq, daemon, bridge);
    if (a.status != DiagAnswer::Status::noAnswer || n == 0) return {a, {}};
  }
}

std::string answerText(const DiagAnswer& a) {
  switch (a.status) {
    case DiagAnswer::Status::halfOpen:
      return "the daemon's end is a half-open socket (state " + std::to_string(a.state) +
             "), whose owner it does not give";
    case DiagAnswer::Status::notFound:
      return "no such connection";
    case DiagAnswer::Status::closed:
      return "the daemon has closed its end";
    case DiagAnswer::Status::failed:
      return systemError(a.errorCode).text();
    case DiagAnswer::Status::noAnswer:
      return "no answer";
    case DiagAnswer::Status::malformed:
      return "an unreadable answer";
    case DiagAnswer::Status::found:
      break;
  }
  return "found";
}

bool isV4(const ipAddress& ip) {
  for (int i = 0; i < 10; i++)
    if (ip[i] != 0) return false;
  return ip[10] == 0xff && ip[11] == 0xff;
}

// The uid in the daemon's row of the table at path, read a piece at a time:
// on a busy machine the table is many megabytes, and only whole lines are
// ever looked at. nullopt when no row matches.
Result<std::optional<uint32_t>> scanProcNetTcp(const char* path, const TcpEndpoint& daemon,
                                               const TcpEndpoint& bridge) {
  int raw;
  do {
    raw = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  // No IPv6 in the kernel: no /proc/net/tcp6, and no such rows.
  if (raw < 0 && errno == ENOENT) return {std::nullopt, {}};
  if (raw < 0) return {{}, Error::wrap(std::string(path) + ": ", lastSystemError())};
  ScopedFd fd(raw);
  std::string pending;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, Error::wrap(std::string(path) + ": ", lastSystemError())};
    pending.append(buf, static_cast<size_t>(n));
    // At the end the last line counts even without its line feed.
    // Up to the last line feed (npos + 1 is 0: no line is whole yet).
    const size_t lines = n == 0 ? pending.size() : pending.rfind('\n') + 1;
    if (lines > 0) {
      const std::string_view whole(pending.data(), lines);
      if (auto uid = ownertables::findProcNetTcpOwner(whole, daemon, bridge)) return {uid, {}};
      pending.erase(0, lines);
    }
    if (n == 0) return {std::nullopt, {}};
  }
}

// The fallback: the row of the daemon's socket in /proc/net/tcp (an IPv4
// socket) or /proc/net/tcp6 (an IPv6 one, which may hold IPv4-mapped
// addresses).
Result<uint32_t> findInProcNetTcp(const TcpEndpoint& daemon, const TcpEndpoint& bridge) {
  const bool v4 = isV4(daemon.ip) && isV4(bridge.ip);
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (!v4 && std::string_view(path) == "/proc/net/tcp") continue;
    auto found = scanProcNetTcp(path, daemon, bridge);
    if (found.err) return {0, found.err};
    if (found.value) return {*found.value, {}};
  }
  return {0, Error::make(v4 ? "/proc/net/tcp and /proc/net/tcp6: no such connection"
                            : "/proc/net/tcp6: no such connection")};
}

}  // namespace

Result<PeerOwner> loopbackPeerOwner(const TcpEndpoints& ends) {
  // The daemon's socket has the connection's ends the other way round.
  const TcpEndpoint& daemon = ends.remote;
  const TcpEndpoint& bridge = ends.local;
  const uint32_t ownUid = ::geteuid();
  auto asked = askSockDiag(daemon, bridge);
  if (!asked.err && asked.value.status == DiagAnswer::Status::found)
    return {ownertables::judgeUnixOwner(asked.value.uid, ownUid), {}};
  const std::string diagText =
      "sock_diag: " + (asked.err ? asked.err.text() : answerText(asked.value));
  auto uid = findInProcNetTcp(daemon, bridge);
  if (uid.err) return {{}, Error::wrap(diagText + "; ", uid.err)};
  return {ownertables::judgeUnixOwner(uid.value, ownUid), {}};
}

#else

// No system table to ask: the peer is not checked, as the documentation says.
Result<PeerOwner> loopbackPeerOwner(const TcpEndpoints&) {
  return {{PeerOwnerKind::notChecked, ""}, {}};
}

#endif

}  // namespace omrel
