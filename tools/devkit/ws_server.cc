#include "ws_server.h"

#include <mutex>

#include "websocket/frame.h"
#include "websocket/message.h"

namespace omrel::devkit {

namespace {
constexpr size_t kReadChunk = 64 * 1024;
}  // namespace

struct WsServerConn::State {
  TcpSocket sock;
  WsServerLimits limits;
  HandshakeRequest request;
  ws::MessageReader reader{ws::Role::server};
  std::string inbuf;  // received bytes not yet parsed; starts at a frame boundary

  std::mutex writeMu;
  bool closeSent = false;  // guarded by writeMu
  Error writeErr;          // the first write error sticks; guarded by writeMu

  // Appends what the socket has, waiting until deadline.
  Error fill(Deadline deadline) {
    size_t old = inbuf.size();
    inbuf.resize(old + kReadChunk);
    auto [n, err] = sock.read(std::span<char>(inbuf.data() + old, kReadChunk), deadline);
    inbuf.resize(old + n);
    return err;
  }

  Error write(std::string_view bytes, bool closing = false) {
    std::lock_guard lock(writeMu);
    if (writeErr) return writeErr;
    if (closeSent) return errCloseSent;
    Error err = sock.write(bytes, deadlineAfter(limits.writeTimeout));
    if (err) {
      writeErr = err;
      return err;
    }
    if (closing) closeSent = true;
    return {};
  }

  Error writeFrame(bool fin, uint8_t opcode, std::string_view payload) {
    std::string frame;
    ws::appendFrame(frame, fin, opcode, payload, nullptr);
    return write(frame, opcode == ws::opClose);
  }
};

WsServerConn::WsServerConn() = default;
WsServerConn::~WsServerConn() = default;
WsServerConn::WsServerConn(WsServerConn&&) noexcept = default;
WsServerConn& WsServerConn::operator=(WsServerConn&&) noexcept = default;

WsServerConn::WsServerConn(TcpSocket sock, const WsServerLimits& limits)
    : state_(std::make_unique<State>()) {
  state_->sock = std::move(sock);
  state_->limits = limits;
}

Error WsServerConn::handshake(std::string_view path) {
  State& s = *state_;
  const Deadline deadline = deadlineAfter(s.limits.handshakeTimeout);
  for (;;) {
    HandshakeRead r = readHandshakeRequest(s.inbuf, path);
    if (r.status == HandshakeRead::Status::refused) {
      (void)s.write(refusalResponse(r.httpStatus, r.refusal));
      s.sock.shutdownNow();
      return Error::wrap("websocket handshake refused: ", r.refusal);
    }
    if (r.status == HandshakeRead::Status::request) {
      s.inbuf.erase(0, r.consumed);
      s.request = std::move(r.request);
      Error err = s.write(switchingProtocolsResponse(s.request.key));
      if (err) s.sock.shutdownNow();
      return err;
    }
    if (Error err = s.fill(deadline)) {
      s.sock.shutdownNow();
      return err;
    }
  }
}

const HandshakeRequest& WsServerConn::request() const { return state_->request; }
const std::string& WsServerConn::remoteAddress() const { return state_->sock.remoteAddress(); }

Result<WsMessage> WsServerConn::readMessage(Deadline deadline) {
  State& s = *state_;
  WsMessage msg;
  uint64_t frames = s.reader.framesDone();
  // A frame that has begun must be complete within frameTimeout; waiting for
  // the first byte of a frame between messages is bounded by deadline alone.
  Deadline frameDeadline = noDeadline;
  for (;;) {
    ws::MessageReader::Step st = s.reader.step(s.inbuf, msg.payload, s.limits.maxMessageBytes);
    s.inbuf.erase(0, st.consumed);
    if (s.reader.framesDone() != frames) {
      frames = s.reader.framesDone();
      frameDeadline = noDeadline;
    }
    switch (st.kind) {
      case ws::MessageReader::Step::Kind::message:
        msg.opcode = st.opcode;
        return {std::move(msg), {}};
      case ws::MessageReader::Step::Kind::ping:
        (void)s.writeFrame(true, ws::opPong, st.payload);
        continue;
      case ws::MessageReader::Step::Kind::close:
      case ws::MessageReader::Step::Kind::fault:
        (void)s.writeFrame(true, ws::opClose, st.reply);
        return {{}, st.err};
      case ws::MessageReader::Step::Kind::needMore:
        break;
    }
    if ((!s.inbuf.empty() || !s.reader.atFrameStart()) && frameDeadline == noDeadline) {
      frameDeadline = deadlineAfter(s.limits.frameTimeout);
    }
    if (Error err = s.fill(earlier(frameDeadline, deadline))) return {{}, ws::streamEnd(err)};
  }
}

Error WsServerConn::writeText(std::string_view payload) {
  return state_->writeFrame(true, ws::opText, payload);
}

Error WsServerConn::writeFrame(bool fin, uint8_t opcode, std::string_view payload) {
  return state_->writeFrame(fin, opcode, payload);
}

Error WsServerConn::writeRaw(std::string_view bytes) { return state_->write(bytes); }

Error WsServerConn::sendClose(uint16_t code, std::string_view reason) {
  return state_->writeFrame(true, ws::opClose, ws::closePayload(code, reason));
}

void WsServerConn::shutdownNow() {
  if (state_) state_->sock.shutdownNow();
}

}  // namespace omrel::devkit
