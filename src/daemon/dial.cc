#include "daemon/dial.h"

#include <utility>

#include "base/clock.h"
#include "daemon/reader.h"
#include "json/json.h"
#include "websocket/client.h"

namespace omrel {

namespace {

// Dialling, the "hello" exchange and the version check: what dialDaemon and
// greetDaemon share. The link's read deadline is still set on success.
Result<std::shared_ptr<link>> dialAndGreet(std::stop_token ctx, const std::string& addr) {
  auto ws = WebSocket::dial(addr, "/ws/control", deadlineAfter(dialTimeout), ctx);
  if (ws.err) return {nullptr, Error::wrap("connect to the daemon at " + addr + ": ", ws.err)};
  ws.value->setReadLimit(maxDaemonFrame);
  auto l = std::make_shared<link>(std::move(ws.value));

  // One deadline covers both greeting replies.
  l->ws->setReadDeadline(deadlineAfter(dialTimeout));
  auto hello = l->exchange(typeHello, helloParams());
  if (hello.err) {
    l->ws->closeNow();
    return {nullptr, Error::wrap("greet the daemon: ", hello.err)};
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
    return {nullptr, Error::make(std::move(text))};
  }

  l->protocol = protocol;
  return {std::move(l), {}};
}

}  // namespace

Result<std::shared_ptr<link>> dialDaemon(std::stop_token ctx, const std::string& addr,
                                         const attachInfo& info, const Logf& logf) {
  auto greeted = dialAndGreet(ctx, addr);
  if (greeted.err) return greeted;
  std::shared_ptr<link> l = std::move(greeted.value);
  auto attached = l->exchange(typeAttach, attachParams(info));
  if (attached.err) {
    l->ws->closeNow();
    return {nullptr, Error::wrap("attach to the daemon: ", attached.err)};
  }

  l->ws->setReadDeadline(noDeadline);
  startReader(l, logf);
  return {std::move(l), {}};
}

Result<int64_t> greetDaemon(std::stop_token ctx, const std::string& addr) {
  auto greeted = dialAndGreet(ctx, addr);
  if (greeted.err) return {0, greeted.err};
  greeted.value->ws->closeNow();
  return {greeted.value->protocol, {}};
}

}  // namespace omrel
