// What the owner lookups of peer_owner.h read from the system, as pure
// functions over bytes and text: the Linux socket-diagnostics request and
// reply, the rows of /proc/net/tcp and /proc/net/tcp6, the Windows extended
// TCP tables, and the rules that turn an owning uid or process into a
// PeerOwner. Compiled on every platform so that recorded answers can be
// tested anywhere; the layouts are written out here byte by byte, and the
// platform files check them against the system's own headers. Private to
// src/platform/ and its tests. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/peer_owner.h"
#include "platform/socket.h"

namespace omrel::ownertables {

// ---- Linux: socket diagnostics (NETLINK_SOCK_DIAG) ----

// Sizes of the kernel's records: nlmsghdr, inet_diag_req_v2, inet_diag_msg.
inline constexpr size_t netlinkHeaderBytes = 16;
inline constexpr size_t diagRequestBytes = 56;
inline constexpr size_t diagMessageBytes = 72;
inline constexpr uint16_t sockDiagByFamily = 20;  // SOCK_DIAG_BY_FAMILY
inline constexpr uint16_t netlinkError = 2;       // NLMSG_ERROR
inline constexpr uint16_t netlinkDone = 3;        // NLMSG_DONE

// The request for the one socket whose own end is daemon and whose peer is
// bridge: AF_INET when both are IPv4 (mapped or not), AF_INET6 otherwise.
// Header fields are in the host's byte order, as netlink wants them.
std::string diagRequest(const TcpEndpoint& daemon, const TcpEndpoint& bridge, uint32_t seq);

struct DiagAnswer {
  enum class Status {
    found,     // uid is the owner
    halfOpen,  // the socket is a request socket, whose uid the kernel leaves 0
    closed,    // its program has closed it (a time-wait socket, whose uid is 0, or an orphan)
    notFound,  // the kernel holds no such socket (ENOENT, or done without an answer)
    failed,    // the kernel answered with the error errorCode (an errno value)
    noAnswer,  // the bytes end before an answer to seq
    malformed,
  };
  Status status = Status::noAnswer;
  uint32_t uid = 0;
  int errorCode = 0;
  uint8_t state = 0;  // halfOpen: the TCP state the kernel reported
};

// Reads the datagram(s) in reply that answer request seq for the connection
// (daemon, bridge); messages for other sequence numbers or other sockets are
// skipped.
DiagAnswer parseDiagReply(std::span<const char> reply, uint32_t seq, const TcpEndpoint& daemon,
                          const TcpEndpoint& bridge);

// ---- Linux: /proc/net/tcp and /proc/net/tcp6 ----

// The uid column of the row whose local address is daemon and whose remote
// address is bridge, in the text of /proc/net/tcp or /proc/net/tcp6. The
// addresses there are the kernel's 32-bit words printed in hexadecimal, so
// their byte order is the host's (little is every machine we build for);
// IPv4 rows match IPv4-mapped endpoints. Rows of sockets their program has
// closed (time-wait rows read uid 0) are skipped, and so are unreadable
// lines.
std::optional<uint32_t> findProcNetTcpOwner(std::string_view text, const TcpEndpoint& daemon,
                                            const TcpEndpoint& bridge, bool littleEndian = true);

// uid 0 and ownUid are accepted; any other is another user.
PeerOwner judgeUnixOwner(uint32_t uid, uint32_t ownUid);

// ---- Windows: GetExtendedTcpTable and the owning process ----

// One row of MIB_TCPTABLE_OWNER_PID or MIB_TCP6TABLE_OWNER_PID.
struct TcpOwnerRow {
  TcpEndpoint local;
  TcpEndpoint remote;
  uint32_t pid = 0;
};
inline constexpr size_t tcpRowV4Bytes = 24;
inline constexpr size_t tcpRowV6Bytes = 56;

// The rows of a table buffer as GetExtendedTcpTable fills it (a 32-bit count,
// then the rows; little-endian, ports in network order in the low 16 bits).
// Fails when the count does not fit the bytes.
[[nodiscard]] Result<std::vector<TcpOwnerRow>> parseTcpOwnerTable(std::span<const char> table,
                                                                  bool v6);

// The process of the row whose local end is daemon and remote end bridge.
std::optional<uint32_t> findOwnerPid(std::span<const TcpOwnerRow> rows, const TcpEndpoint& daemon,
                                     const TcpEndpoint& bridge);

// What could be learnt about the owning process.
struct WindowsProcessFacts {
  uint32_t pid = 0;
  std::optional<std::string> sid;   // the token's user SID (binary), when it could be read
  std::optional<uint32_t> session;  // its session, when known
  std::string accountName;          // DOMAIN\name, when the SID could be looked up
};

// The Windows rules: process 0 and 4 are not known and accepted; a readable
// token is accepted when its user is ownSid or LocalSystem, LocalService or
// NetworkService; an unreadable one only in session 0 (services).
PeerOwner judgeWindowsOwner(const WindowsProcessFacts& facts, std::string_view ownSid);

// A binary SID as text ("S-1-5-18"); "" when sid is not a well-formed SID.
std::string formatSid(std::string_view sid);

}  // namespace omrel::ownertables
