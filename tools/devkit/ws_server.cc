#include "ws_server.h"

#include <mutex>

#include "ws_frame.h"

namespace omrel::devkit {

const Error errReadLimit = Error::make("websocket: read limit exceeded");
const Error errCloseSent = Error::make("websocket: close sent");

namespace {
constexpr size_t kReadChunk = 64 * 1024;
}  // namespace

struct WsServerConn::State {
  TcpSocket sock;
  WsServerLimits limits;
  HandshakeRequest request;
  ws::FrameParser parser{ws::Role::server};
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

  // Sends a close frame for a fault and returns the read error for it.
  Error fail(uint16_t code, const std::string& reason, Error err) {
    (void)writeFrame(true, ws::opClose, ws::closePayload(code, reason));
    return err;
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
  size_t messageBytes = 0;
  bool inMessage = false;
  // A frame that has begun must be complete within frameTimeout; waiting for
  // the first byte of a frame between messages is bounded by deadline alone.
  std::optional<Deadline> frameDeadline;
  for (;;) {
    if (!s.inbuf.empty() && !frameDeadline) frameDeadline = deadlineAfter(s.limits.frameTimeout);
    ws::HeaderParse h = s.parser.peekHeader(s.inbuf);
    if (h.status == ws::HeaderParse::Status::fault) {
      return {{}, s.fail(ws::closeProtocolError, h.fault, Error::make("websocket: " + h.fault))};
    }
    if (h.status == ws::HeaderParse::Status::header) {
      const ws::FrameHeader& fh = h.header;
      if (!ws::isControl(fh.opcode) && fh.length > s.limits.maxMessageBytes - messageBytes) {
        return {{}, s.fail(ws::closeMessageTooBig, "", errReadLimit)};
      }
      if (s.inbuf.size() >= fh.size + fh.length) {
        ws::FrameParser::FrameParse f = s.parser.parseFrame(s.inbuf);
        if (f.status == ws::FrameParser::FrameParse::Status::fault) {
          return {{},
                  s.fail(ws::closeProtocolError, f.fault, Error::make("websocket: " + f.fault))};
        }
        s.inbuf.erase(0, f.consumed);
        frameDeadline.reset();
        switch (f.header.opcode) {
          case ws::opPing:
            (void)s.writeFrame(true, ws::opPong, f.payload);
            continue;
          case ws::opPong:
            continue;
          case ws::opClose: {
            ws::ClosePayload cp = ws::parseClosePayload(f.payload);
            if (!cp.fault.empty()) {
              return {
                  {},
                  s.fail(ws::closeProtocolError, cp.fault, Error::make("websocket: " + cp.fault))};
            }
            (void)s.writeFrame(
                true, ws::opClose,
                cp.code == ws::closeNoStatus ? std::string() : ws::closePayload(cp.code));
            return {{}, Error::make(ws::closeErrorText(cp.code, cp.reason))};
          }
          default:
            if (!inMessage) msg.opcode = f.header.opcode;
            inMessage = true;
            messageBytes += f.payload.size();
            msg.payload += f.payload;
            if (f.header.fin) return {std::move(msg), {}};
            continue;
        }
      }
    }
    Deadline wait = frameDeadline ? earlier(*frameDeadline, deadline) : deadline;
    if (Error err = s.fill(wait)) {
      if (err.is(errEOF))
        return {{}, Error::make(ws::closeErrorText(ws::closeAbnormal, "unexpected EOF"))};
      return {{}, err};
    }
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
