// Test support (header only, used by the tests alone): an in-process peer on
// loopback that speaks raw bytes, for driving the WebSocket client through
// exact wire sequences. A RawWsServer listens on 127.0.0.1, accepts one
// connection and runs a script on it in its own thread; the destructor joins
// that thread, so the script may block until the client side goes away.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "platform/socket.h"
#include "websocket/frame.h"
#include "websocket/handshake.h"

namespace omrel::testing {

// Generous bound for anything in a test that should happen "at once".
inline constexpr auto kPromptly = std::chrono::seconds(10);

// The server end of one connection.
class RawWsConn {
 public:
  explicit RawWsConn(TcpSocket s) : sock_(std::move(s)) {}

  TcpSocket& socket() { return sock_; }

  void write(std::string_view bytes) { (void)sock_.write(bytes, deadlineAfter(kPromptly)); }

  // Reads the client's request head, up to and including the empty line.
  std::string readRequest() {
    for (;;) {
      if (size_t end = buf_.find("\r\n\r\n"); end != std::string::npos) {
        std::string head = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        return head;
      }
      if (!more()) return {};
    }
  }

  // Reads one whole frame from the client. On a fault the result says so;
  // when the stream ends first its status is needMore.
  ws::FrameParser::FrameParse readFrame() {
    for (;;) {
      auto f = parser_.parseFrame(buf_);
      if (f.status != ws::FrameParser::FrameParse::Status::needMore) {
        if (f.status == ws::FrameParser::FrameParse::Status::frame) buf_.erase(0, f.consumed);
        return f;
      }
      if (!more()) return f;
    }
  }

  // Reads until the client's stream ends; true when it ended within the
  // bound. What arrived meanwhile is appended to the unread bytes.
  bool readToEnd() {
    while (more()) {
    }
    return ended_;
  }

  // Bytes received and not yet taken by readRequest or readFrame.
  const std::string& unread() const { return buf_; }

 private:
  bool more() {
    char chunk[65536];
    auto [n, err] = sock_.read(chunk, deadlineAfter(kPromptly));
    if (err) {
      ended_ = err.is(errEOF);
      return false;
    }
    buf_.append(chunk, n);
    return true;
  }

  TcpSocket sock_;
  ws::FrameParser parser_{ws::Role::server};
  std::string buf_;
  bool ended_ = false;
};

class RawWsServer {
 public:
  explicit RawWsServer(std::function<void(RawWsConn&)> script) {
    auto [l, err] = TcpListener::listen("127.0.0.1:0");
    listener_ = std::move(l);
    if (err) return;
    thread_ = std::thread([this, script = std::move(script)] {
      auto [s, aerr] = listener_.accept(deadlineAfter(kPromptly));
      if (aerr) return;
      RawWsConn conn(std::move(s));
      script(conn);
    });
  }
  ~RawWsServer() { join(); }
  RawWsServer(const RawWsServer&) = delete;
  RawWsServer& operator=(const RawWsServer&) = delete;

  // Waits for the script to finish.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  const std::string& address() const { return listener_.address(); }

 private:
  TcpListener listener_;
  std::thread thread_;
};

// The next text message the client sent, whole (control frames skipped), or
// "<fault>" when its stream failed or ended first.
inline std::string readMessage(RawWsConn& c) {
  std::string msg;
  for (;;) {
    ws::FrameParser::FrameParse f = c.readFrame();
    if (f.status != ws::FrameParser::FrameParse::Status::frame) return "<" + f.fault + ">";
    if (ws::isControl(f.header.opcode)) continue;
    msg += f.payload;
    if (f.header.fin) return msg;
  }
}

// The value of header name in a request head (exact name), or "".
inline std::string requestHeader(std::string_view request, std::string_view name) {
  const std::string key = "\r\n" + std::string(name) + ": ";
  const size_t at = request.find(key);
  if (at == std::string_view::npos) return {};
  const size_t start = at + key.size();
  return std::string(request.substr(start, request.find("\r\n", start) - start));
}

// A 101 response that accepts request, with extra header lines (each ending
// in CRLF) before the empty line.
inline std::string upgradeResponse(std::string_view request, std::string_view extra = {}) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         ws::acceptKey(requestHeader(request, "Sec-WebSocket-Key")) + "\r\n" + std::string(extra) +
         "\r\n";
}

// A frame as a server sends it: unmasked.
inline std::string serverFrame(bool fin, uint8_t opcode, std::string_view payload) {
  std::string out;
  ws::appendFrame(out, fin, opcode, payload, nullptr);
  return out;
}

}  // namespace omrel::testing
