#include "platform/socket.h"

#include <atomic>

namespace omrel {

const Error& errTimeout = Error::keep(Error::make("i/o timeout"));
const Error& errClosed = Error::keep(Error::make("use of closed network connection"));
const Error& errCanceled = Error::keep(Error::make("operation was canceled"));

namespace {
std::atomic<SocketFaultHook*> faultHook{nullptr};
}  // namespace

void setSocketFaultHook(SocketFaultHook* hook) { faultHook = hook; }

namespace detail {
Error socketFault(SocketFaultHook::Op op, std::string_view remoteAddress) {
  SocketFaultHook* hook = faultHook.load(std::memory_order_acquire);
  return hook ? hook->before(op, remoteAddress) : Error();
}
}  // namespace detail

Result<HostPort> splitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) -> Result<HostPort> {
    return {{}, Error::make("address " + std::string(address) + ": " + std::string(why))};
  };
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // "[host]:port": the closing bracket must come right before the colon.
    if (host.back() != ']' || host.size() < 2) return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' or ']' in address");
  } else {
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' or ']' in address");
  }
  if (port.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' or ']' in address");
  return {{std::string(host), std::string(port)}, {}};
}

}  // namespace omrel
