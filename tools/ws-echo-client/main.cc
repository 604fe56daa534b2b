// ws-echo-client: connects to a WebSocket URL with the bridge's own client and
// writes every message it reads back as one text message, until the
// connection ends. Control frames are answered the way the bridge answers
// them (the client does that while reading): a ping with a pong, a close with
// a close of the same code, a protocol fault with a close 1002, a message
// over the read limit with a close 1009.
//
//   ws-echo-client [--max-message BYTES] [--messages N] ws://HOST:PORT/PATH
//
// --max-message sets the read limit (16 MiB by default, as in the bridge; 0
// for none); --messages stops after echoing N messages. The end of the
// connection is printed as one line on standard error. Exit status: 0 when
// the server ended the connection with a close frame (or N messages were
// echoed), 1 for any other end, 2 for bad usage.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "websocket/client.h"

namespace {

using namespace omrel;
using namespace std::chrono_literals;

constexpr auto dialTimeout = 5s;
constexpr auto writeTimeout = 10s;

int usage() {
  std::fputs("usage: ws-echo-client [--max-message BYTES] [--messages N] ws://HOST:PORT/PATH\n",
             stderr);
  return 2;
}

bool parseCount(std::string_view s, uint64_t& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

void report(std::string_view what) {
  std::fprintf(stderr, "ws-echo-client: %.*s\n", static_cast<int>(what.size()), what.data());
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t maxMessage = 16 << 20;
  uint64_t messages = 0;  // 0: until the connection ends
  std::string_view url;
  for (int i = 1; i < argc; i++) {
    const std::string_view arg = argv[i];
    if ((arg == "--max-message" || arg == "--messages") && i + 1 < argc) {
      if (!parseCount(argv[++i], arg == "--messages" ? messages : maxMessage)) return usage();
    } else if (url.empty() && arg.starts_with("ws://")) {
      url = arg;
    } else {
      return usage();
    }
  }
  if (url.empty()) return usage();
  url.remove_prefix(5);
  const size_t slash = url.find('/');
  const std::string_view address = url.substr(0, slash);
  const std::string path(slash == std::string_view::npos ? "/" : url.substr(slash));

  Result<std::unique_ptr<WebSocket>> dialed =
      WebSocket::dial(address, path, deadlineAfter(dialTimeout));
  if (dialed.err) {
    report(dialed.err.text());
    return 1;
  }
  WebSocket& ws = *dialed.value;
  ws.setReadLimit(maxMessage);
  std::string msg;
  for (uint64_t echoed = 0; messages == 0 || echoed < messages; echoed++) {
    if (Error err = ws.readMessage(msg)) {
      report(err.text());
      return err.text().starts_with("websocket: close ") &&
                     !err.text().starts_with("websocket: close 1006")
                 ? 0
                 : 1;
    }
    ws.setWriteDeadline(deadlineAfter(writeTimeout));
    if (Error err = ws.writeText(msg)) {
      report(err.text());
      return 1;
    }
  }
  report("echoed " + std::to_string(messages) + " messages");
  return 0;
}
