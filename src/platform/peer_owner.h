// The account that owns the far end of a loopback TCP connection: before the
// bridge says anything to a daemon it asks the system who holds the daemon's
// socket, because a loopback port is open to every account of the machine
// and the first to bind it would otherwise be taken for the user's daemon.
//
// One lookup per call, in the system's connection tables: on Linux the
// socket-diagnostics netlink interface (one request for the exact
// connection), with /proc/net/tcp and /proc/net/tcp6 as the fallback; on
// Windows the extended TCP table (the owning process) and that process's
// token (its user SID). Other systems are not checked. The parsing of what
// the system answers is in peer_owner_tables.h. Stateless; any thread.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/socket.h"

namespace omrel {

enum class PeerOwnerKind {
  self,        // the caller's own account
  system,      // an account only an administrator can run a program as (uid 0;
               // LocalSystem, LocalService, NetworkService; a session-0 service)
  unknown,     // the system names no user process for the socket (Windows
               // process 4, the kernel's HTTP service, and process 0, which is
               // what Wine shows for every connection)
  notChecked,  // this system offers no lookup
  other,       // another account: the caller must refuse the peer
};

struct PeerOwner {
  PeerOwnerKind kind = PeerOwnerKind::notChecked;
  // The account as the system names it ("uid 1001", "DOMAIN\name",
  // "S-1-5-21-..."), or the process when the account cannot be read.
  std::string account;

  bool accepted() const { return kind != PeerOwnerKind::other; }
};

// Who owns the socket at ends.remote whose peer is ends.local, where ends are
// a connected socket's own (TcpSocket::ends). Fails when the system's
// tables cannot be read or hold no such connection (the peer has closed it
// already, say); the error says which lookup failed and why.
[[nodiscard]] Result<PeerOwner> loopbackPeerOwner(const TcpEndpoints& ends);

// The owner in plain words, for log lines and the doctor: "your own account
// (uid 1000)", "a system account (uid 0)", "another user (uid 1001)",
// "not known (...)", "not checked on this system".
std::string describePeerOwner(const PeerOwner& owner);

}  // namespace omrel
