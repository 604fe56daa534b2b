// Connecting to the daemon: dialDaemon turns the configured address into an
// established, greeted and attached link whose reader task is running, or
// into one error that names the stage that failed. Called by the supervisor
// on the main task, once per connection attempt.
//
// Between the TCP connection and the handshake the account that owns the
// daemon's end is looked up (platform/peer_owner.h): a daemon of another
// user is refused before a byte is sent to it, and so is one whose owner
// cannot be found.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "base/attach_info.h"
#include "base/byteio.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/link.h"
#include "daemon/protocol.h"
#include "platform/peer_owner.h"

namespace omrel {

// Bounds the TCP connection and the handshake together, and then both
// greeting replies together.
inline constexpr std::chrono::seconds dialTimeout{5};

// The daemon's socket belongs to another account. The refusal reads "the
// daemon at 127.0.0.1:9700 belongs to another user (uid 1001)" and wraps
// this error, whose own text is "another user".
extern const Error& errDaemonOfAnotherUser;

// Dials ws://addr/ws/control, greets the daemon ("hello", version check,
// "browser.bridge.attach") and starts the link's reader task with logf.
// Cancelling ctx aborts only the TCP connection attempt; the handshake and
// the greeting are bounded by their deadlines. On failure no link escapes
// and the connection, if one was made, is closed.
[[nodiscard]] Result<std::shared_ptr<link>> dialDaemon(std::stop_token ctx, const std::string& addr,
                                                       const attachInfo& info, const Logf& logf);

// Dials and greets exactly as dialDaemon does, with the same errors, but
// closes the connection after the version check, before attaching: the
// daemon never sees a browser and pushes nothing. Returns the protocol
// version the daemon announced, and in owner (when given) the account that
// owns the daemon's socket. For diagnostics (omrel-bridge-setup doctor).
[[nodiscard]] Result<int64_t> greetDaemon(std::stop_token ctx, const std::string& addr,
                                          PeerOwner* owner = nullptr);

// For tests: replaces the owner lookup of dialDaemon and greetDaemon
// (loopbackPeerOwner); nullptr puts it back. Not while a dial runs.
using DaemonOwnerLookup = Result<PeerOwner> (*)(const TcpEndpoints& ends);
void setDaemonOwnerLookup(DaemonOwnerLookup lookup);

}  // namespace omrel
