// The WebSocket client's whole read path over arbitrary server bytes: a
// server in this process, over a socketpair, answers the handshake and then
// sends the input as the WebSocket stream, and the client reads messages
// until it fails. A model built on the frame codec predicts what must happen:
// - the messages, each exactly the joined payloads of its frames, text and
//   binary alike;
// - how reading ends: the close error for a close frame ("websocket: close
//   1000 (normal): why"), "websocket: " + the fault for a frame that breaks
//   the protocol, errReadLimit for a message over the limit, the abnormal
//   closure for the end of the stream;
// - what the client writes back, read by the server as masked frames: a pong
//   with the same payload for every ping before the end, then a close with
//   the same code for a close, a close 1002 with the fault as its reason, or
//   a close 1009, and nothing else (after a connection reset, which drops
//   what the server had not read yet, a prefix of that).
// The first input byte chooses the read limit (none, tiny, or 16 MiB).
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "check.h"
#include "platform/socket-posix.h"
#include "websocket/client.h"
#include "websocket/frame.h"
#include "websocket/handshake.h"

namespace {

using namespace omrel;
using namespace std::chrono_literals;

struct Frame {
  uint8_t opcode;
  std::string payload;
};

struct Model {
  std::vector<std::string> messages;
  std::string end;             // the text of the error that ends reading
  std::vector<Frame> replies;  // what the client must write back
};

Model predict(std::string_view bytes, uint64_t limit) {
  Model m;
  ws::FrameParser parser(ws::Role::client);
  std::string message;
  uint64_t total = 0;
  for (;;) {
    ws::HeaderParse h = parser.parseHeader(bytes);
    if (h.status == ws::HeaderParse::Status::needMore) {
      m.end = "websocket: close 1006 (abnormal closure): unexpected EOF";
      return m;
    }
    if (h.status == ws::HeaderParse::Status::fault) {
      m.end = "websocket: " + h.fault;
      m.replies.push_back({ws::opClose, ws::closePayload(ws::closeProtocolError, h.fault)});
      return m;
    }
    const ws::FrameHeader& fh = h.header;
    if (!ws::isControl(fh.opcode) && limit != 0 && fh.length > limit - total) {
      m.end = "websocket: read limit exceeded";
      m.replies.push_back({ws::opClose, ws::closePayload(ws::closeMessageTooBig)});
      return m;
    }
    if (bytes.size() - fh.size < fh.length) {
      m.end = "websocket: close 1006 (abnormal closure): unexpected EOF";
      return m;
    }
    const std::string_view payload = bytes.substr(fh.size, fh.length);
    bytes.remove_prefix(fh.size + fh.length);
    if (fh.opcode == ws::opPing) {
      m.replies.push_back({ws::opPong, std::string(payload)});
    } else if (fh.opcode == ws::opPong) {
    } else if (fh.opcode == ws::opClose) {
      const ws::ClosePayload c = ws::parseClosePayload(payload);
      if (!c.fault.empty()) {
        m.end = "websocket: " + c.fault;
        m.replies.push_back({ws::opClose, ws::closePayload(ws::closeProtocolError, c.fault)});
      } else {
        m.end = ws::closeErrorText(c.code, c.reason);
        m.replies.push_back({ws::opClose, ws::closePayload(c.code)});
      }
      return m;
    } else {
      message.append(payload);
      total += fh.length;
      if (fh.fin) {
        m.messages.push_back(std::move(message));
        message.clear();
        total = 0;
      }
    }
  }
}

// The server: answers each connection's handshake, sends the stream it is
// given, ends its sending side (so the client sees the end of the stream)
// and collects what the client writes until the client goes. Each
// connection is a socketpair rather than TCP, which costs a fraction as much
// per input; the client's code is the same over either.
class Server {
 public:
  Server() {
    std::thread([this] { serve(); }).detach();  // lives as long as the process
  }

  // Starts the next connection, whose server end sends stream, and returns
  // its client end.
  int offer(std::string_view stream) {
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    std::lock_guard lock(mu_);
    stream_.assign(stream);
    written_.clear();
    reset_ = false;
    finished_ = false;
    serverFd_ = fds[1];
    cv_.notify_all();
    return fds[0];
  }
  // What the client wrote after the handshake, once it has gone, and
  // whether the connection ended with a reset: a client that stops reading
  // at a fault and closes with bytes still unread makes its kernel reset the
  // connection, and the reset may throw away whatever of the client's last
  // writes this end had not read yet.
  struct Collected {
    std::string written;
    bool reset = false;
  };
  Collected collected() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return finished_; });
    return {written_, reset_};
  }

 private:
  static bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void serve() {
    for (;;) {
      int fd = -1;
      std::string in, stream;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return serverFd_ >= 0; });
        fd = std::exchange(serverFd_, -1);
        stream = stream_;
      }
      char buf[65536];
      size_t head = std::string::npos;
      while ((head = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      std::string key;
      const size_t k = in.find("Sec-WebSocket-Key: ");
      if (k != std::string::npos) key = in.substr(k + 19, 24);
      std::string response =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          ws::acceptKey(key) + "\r\n\r\n";
      response += stream;
      (void)writeAll(fd, response);
      ::shutdown(fd, SHUT_WR);
      in.erase(0, head == std::string::npos ? in.size() : head + 4);
      bool reset = false;
      for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        reset = n < 0 && errno == ECONNRESET;
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      written_ = std::move(in);
      reset_ = reset;
      finished_ = true;
      cv_.notify_all();
    }
  }

  int serverFd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string stream_, written_;
  bool reset_ = false;
  bool finished_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server* server = new Server();
  if (size == 0) return 0;
  const uint64_t limits[] = {0, 16 << 20, 1, 100};
  const uint64_t limit = limits[data[0] % 4];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Model want = predict(stream, limit);

  const int fd = server->offer(stream);
  Result<std::unique_ptr<WebSocket>> dialed = WebSocket::handshake(
      adoptStreamSocket(fd, "127.0.0.1:9700"), "127.0.0.1:9700", "/ws/control", deadlineAfter(10s));
  FUZZ_CHECK(dialed.err.ok());
  WebSocket& ws = *dialed.value;
  ws.setReadLimit(limit);
  std::string msg;
  size_t got = 0;
  Error end;
  for (;;) {
    end = ws.readMessage(msg);
    if (end) break;
    FUZZ_CHECK(got < want.messages.size() && msg == want.messages[got]);
    got++;
  }
  FUZZ_CHECK(got == want.messages.size());
  FUZZ_CHECK(end.text() == want.end);
  // The error sticks.
  FUZZ_CHECK(ws.readMessage(msg).text() == want.end);
  dialed.value.reset();

  // Exactly the replies, or after a reset a prefix of them, the last one
  // possibly cut short.
  const Server::Collected c = server->collected();
  ws::FrameParser parser(ws::Role::server);
  std::string_view rest = c.written;
  for (const Frame& r : want.replies) {
    ws::FrameParser::FrameParse f = parser.parseFrame(rest);
    if (c.reset && f.status == ws::FrameParser::FrameParse::Status::needMore) return 0;
    FUZZ_CHECK(f.status == ws::FrameParser::FrameParse::Status::frame);
    FUZZ_CHECK(f.header.opcode == r.opcode && f.header.fin && f.payload == r.payload);
    rest.remove_prefix(f.consumed);
  }
  FUZZ_CHECK(rest.empty());
  return 0;
}
