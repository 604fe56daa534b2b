#include "daemon/dial.h"

#include <atomic>
#include <utility>

#include "base/clock.h"
#include "daemon/reader.h"
#include "json/json.h"
#include "websocket/client.h"

namespace omrel {

const Error& errDaemonOfAnotherUser = Error::keep(Error::make("another user"));

namespace {

std::atomic<DaemonOwnerLookup> ownerLookup{nullptr};

// How long a daemon whose owner was not found is given to show that it has
// hung up already.
constexpr auto hangUpProbe = std::chrono::milliseconds(5);

// Who owns the daemon's end of sock; an error when that is another account
// or cannot be found out.
Result<PeerOwner> checkDaemonOwner(TcpSocket& sock, const std::string& addr) {
  const std::string at = "the daemon at " + addr;
  auto ends = sock.ends();
  if (ends.err) return {{}, Error::wrap("find the owner of " + at + ": ", ends.err)};
  const DaemonOwnerLookup replaced = ownerLookup.load();
  auto owner = replaced ? replaced(ends.value) : loopbackPeerOwner(ends.value);
  if (owner.err) {
    // A daemon that hung up at once has left the system's tables before it
    // could be looked up: that is a lost connection, reported as the
    // handshake would have reported it. The attempt fails either way, so
    // whatever the read takes is of no use to anyone.
    char probe[1];
    auto hungUp = sock.read(probe, deadlineAfter(hangUpProbe));
    if (hungUp.err && !hungUp.err.is(errTimeout)) {
      return {{},
              Error::wrap("connect to the daemon at " + addr + ": ",
                          hungUp.err.is(errEOF) ? errUnexpectedEOF : hungUp.err)};
    }
    return {{}, Error::wrap("find the owner of " + at + ": ", owner.err)};
  }
  if (!owner.value.accepted())
    return {
        {},
        Error::wrap(at + " belongs to ", errDaemonOfAnotherUser, " (" + owner.value.account + ")")};
  return owner;
}

struct Greeted {
  std::shared_ptr<link> l;
  PeerOwner owner;
};

// Dialling, the owner check, the "hello" exchange and the version check:
// what dialDaemon and greetDaemon share. The link's read deadline is still
// set on success.
Result<Greeted> dialAndGreet(std::stop_token ctx, const std::string& addr) {
  // One deadline bounds the TCP connection and the handshake together.
  const Deadline deadline = deadlineAfter(dialTimeout);
  auto sock = TcpSocket::dial(addr, deadline, ctx);
  if (sock.err) return {{}, Error::wrap("connect to the daemon at " + addr + ": ", sock.err)};
  // Before a byte goes out: a daemon of another account never hears from us.
  auto owner = checkDaemonOwner(sock.value, addr);
  if (owner.err) return {{}, owner.err};
  auto ws = WebSocket::handshake(std::move(sock.value), addr, "/ws/control", deadline);
  if (ws.err) return {{}, Error::wrap("connect to the daemon at " + addr + ": ", ws.err)};
  ws.value->setReadLimit(maxDaemonFrame);
  auto l = std::make_shared<link>(std::move(ws.value));

  // One deadline covers both greeting replies.
  l->ws->setReadDeadline(deadlineAfter(dialTimeout));
  auto hello = l->exchange(typeHello, helloParams());
  if (hello.err) {
    l->ws->closeNow();
    return {{}, Error::wrap("greet the daemon: ", hello.err)};
  }
  int64_t protocol = 0;
  const json::Field versionFields[] = {json::integer("protocol", &protocol)};
  if (json::readRecord(hello.value, versionFields)) protocol = 0;
  if (protocol < controlProtocol) {
    l->ws->closeNow();
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on operator+ chains here.
    std::string text = "the daemon speaks protocol ";
    text.append(std::to_string(protocol))
        .append(", the bridge needs ")
        .append(std::to_string(controlProtocol));
    return {{}, Error::make(std::move(text))};
  }

  l->protocol = protocol;
  return {{std::move(l), std::move(owner.value)}, {}};
}

}  // namespace

Result<std::shared_ptr<link>> dialDaemon(std::stop_token ctx, const std::string& addr,
                                         const attachInfo& info, const Logf& logf) {
  auto greeted = dialAndGreet(ctx, addr);
  if (greeted.err) return {nullptr, greeted.err};
  std::shared_ptr<link> l = std::move(greeted.value.l);
  auto attached = l->exchange(typeAttach, attachParams(info));
  if (attached.err) {
    l->ws->closeNow();
    return {nullptr, Error::wrap("attach to the daemon: ", attached.err)};
  }

  l->ws->setReadDeadline(noDeadline);
  startReader(l, logf);
  return {std::move(l), {}};
}

Result<int64_t> greetDaemon(std::stop_token ctx, const std::string& addr, PeerOwner* owner) {
  auto greeted = dialAndGreet(ctx, addr);
  if (greeted.err) return {0, greeted.err};
  greeted.value.l->ws->closeNow();
  if (owner) *owner = std::move(greeted.value.owner);
  return {greeted.value.l->protocol, {}};
}

void setDaemonOwnerLookup(DaemonOwnerLookup lookup) { ownerLookup = lookup; }

}  // namespace omrel
