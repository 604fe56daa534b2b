// The server side of one WebSocket connection over TCP, as a daemon speaks it
// to the bridge: it answers the client's opening handshake, reads the
// client's masked frames (joining fragments into messages) and writes
// unmasked frames. The message layer is the client's own (ws_message.h) in
// the server role; this file holds the server's side of the handshake, the
// bounds on a slow client and the locking of writes.
//
// Reading answers control frames by itself: a ping gets a pong with the same
// payload, a close gets a close with the same status (then reading fails with
// the close error), a frame that breaks the protocol gets a close 1002 with
// the fault text and a message above the size bound a close 1009. Every wait
// is bounded: the handshake, each frame once it has begun, each write.
//
// A WsServerConn owns its socket. One thread reads (readMessage) while any
// other threads write: writes are serialised inside, so each frame goes out
// whole. shutdownNow may be called from any thread and makes every blocked
// and later call fail at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "platform/socket.h"
#include "websocket/message.h"
#include "ws_handshake_server.h"

namespace omrel::devkit {

struct WsServerLimits {
  // The largest message accepted, counted over all its fragments (0: no limit).
  size_t maxMessageBytes = 16u << 20;
  // The whole opening handshake must arrive within this.
  Clock::duration handshakeTimeout = std::chrono::seconds(5);
  // Once a frame has begun, the rest of it must arrive within this.
  Clock::duration frameTimeout = std::chrono::seconds(10);
  // Each write must be taken by the peer within this.
  Clock::duration writeTimeout = std::chrono::seconds(10);
};

// A message above WsServerLimits::maxMessageBytes fails with errReadLimit
// after a close 1009; a write after a close frame went out with
// errCloseSent (both ws_message.h, shared with the client).

struct WsMessage {
  uint8_t opcode = 0;  // ws::opText or ws::opBinary
  std::string payload;
};

class WsServerConn {
 public:
  WsServerConn();
  ~WsServerConn();
  WsServerConn(WsServerConn&&) noexcept;
  WsServerConn& operator=(WsServerConn&&) noexcept;
  WsServerConn(const WsServerConn&) = delete;
  WsServerConn& operator=(const WsServerConn&) = delete;

  // Takes over a connected socket; nothing is read or written yet.
  explicit WsServerConn(TcpSocket sock, const WsServerLimits& limits = {});

  // Reads the opening handshake and answers it: 101 for a valid upgrade
  // request for path; otherwise the refusal response, after which the
  // connection is shut down and the error wraps the refusal reason
  // ("websocket handshake refused: no Host header"). Bytes after the request
  // are kept for readMessage. Called once, before anything else but
  // shutdownNow.
  [[nodiscard]] Error handshake(std::string_view path);

  bool valid() const { return state_ != nullptr; }
  const HandshakeRequest& request() const;
  const std::string& remoteAddress() const;

  // Reads the next data message, waiting until deadline for it to begin.
  // Fails with the close error ("websocket: close 1000 (normal)"; 1006
  // "unexpected EOF" when the stream ends without a close frame),
  // "websocket: " + a protocol fault, errReadLimit, or the socket's error.
  [[nodiscard]] Result<WsMessage> readMessage(Deadline deadline = noDeadline);

  // Writes one unfragmented text message.
  [[nodiscard]] Error writeText(std::string_view payload);
  // Writes one frame as given (for tests and fault modes).
  [[nodiscard]] Error writeFrame(bool fin, uint8_t opcode, std::string_view payload);
  // Writes bytes as they are, outside any framing.
  [[nodiscard]] Error writeRaw(std::string_view bytes);
  // Sends a close frame with code and reason; later writes fail with
  // errCloseSent.
  [[nodiscard]] Error sendClose(uint16_t code, std::string_view reason = {});

  // Ends the TCP connection at once, without a close frame; any thread.
  void shutdownNow();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace omrel::devkit
