#include "websocket.h"

#include <algorithm>
#include <cstring>

#include "platform/random.h"
#include "ws_handshake.h"

namespace omrel {

const Error& errCloseSent = Error::keep(Error::make("websocket: close sent"));
const Error& errReadLimit = Error::keep(Error::make("websocket: read limit exceeded"));

namespace {

// Large enough that many small messages arrive with one read, and below the
// size from which allocators map and unmap memory for each block (128 KiB in
// glibc), so a connection's buffer comes from the heap.
constexpr size_t kReadBuffer = 64 * 1024;
// Payload still missing at or above this is read straight into the message.
constexpr size_t kDirectRead = kReadBuffer / 2;

// The end of the TCP stream before a close frame is an abnormal closure.
Error streamEnd(const Error& err) {
  if (!err.is(errEOF)) return err;
  return Error::wrap(ws::closeErrorText(ws::closeAbnormal, "") + ": ", errUnexpectedEOF);
}

}  // namespace

Result<std::unique_ptr<WebSocket>> WebSocket::dial(std::string_view address, std::string_view path,
                                                   Deadline deadline, std::stop_token cancel) {
  auto [sock, err] = TcpSocket::dial(address, deadline, std::move(cancel));
  if (err) return {nullptr, err};
  return handshake(std::move(sock), address, path, deadline);
}

Result<std::unique_ptr<WebSocket>> WebSocket::handshake(TcpSocket sock, std::string_view host,
                                                        std::string_view path, Deadline deadline) {
  const std::string key = ws::newHandshakeKey();
  auto [request, err] = ws::handshakeRequest(host, path, key);
  if (err) return {nullptr, err};
  if (Error werr = sock.write(request, deadline)) return {nullptr, werr};

  std::string received;
  char chunk[4096];
  for (;;) {
    auto [n, rerr] = sock.read(chunk, deadline);
    if (rerr) return {nullptr, rerr.is(errEOF) ? errUnexpectedEOF : rerr};
    received.append(chunk, n);
    ws::ResponseParse p = ws::parseResponseHead(received);
    if (p.status == ws::ResponseParse::Status::needMore) continue;
    if (p.status == ws::ResponseParse::Status::malformed) return {nullptr, p.err};
    if (Error bad = ws::checkHandshake(p.response, key)) return {nullptr, bad};
    // What followed the head is the start of the WebSocket stream.
    std::string_view leftover = std::string_view(received).substr(p.consumed);
    return {std::unique_ptr<WebSocket>(new WebSocket(std::move(sock), leftover)), {}};
  }
}

WebSocket::WebSocket(TcpSocket sock, std::string_view leftover)
    : sock_(std::move(sock)), rbufSize_(std::max(kReadBuffer, leftover.size())),
      rbuf_(std::make_unique_for_overwrite<char[]>(rbufSize_)) {
  std::memcpy(rbuf_.get(), leftover.data(), leftover.size());
  rend_ = leftover.size();
}

WebSocket::~WebSocket() = default;

Error WebSocket::fail(Error err) {
  readErr_ = err;
  return err;
}

Error WebSocket::protocolFault(const std::string& fault) {
  closing_ = true;
  writeControl(ws::opClose, ws::closePayload(ws::closeProtocolError, fault));
  return fail(Error::make("websocket: " + fault));
}

Error WebSocket::fill() {
  // Keep the unread bytes (at most a partial header or control frame) at the
  // front, so the whole buffer is free for the read.
  const size_t unread = rend_ - rpos_;
  if (rpos_ > 0) {
    std::memmove(rbuf_.get(), rbuf_.get() + rpos_, unread);
    rpos_ = 0;
    rend_ = unread;
  }
  auto [n, err] = sock_.read(std::span<char>(rbuf_.get() + rend_, rbufSize_ - rend_), readDeadline_);
  if (err) return streamEnd(err);
  rend_ += n;
  return {};
}

Error WebSocket::readPayload(std::string& out, uint64_t length) {
  uint64_t need = length;
  const size_t buffered = static_cast<size_t>(std::min<uint64_t>(rend_ - rpos_, need));
  out.append(rbuf_.get() + rpos_, buffered);
  rpos_ += buffered;
  need -= buffered;
  while (need > 0) {
    if (need < kDirectRead) {
      // A small rest comes through the buffer, often with the next frames.
      if (Error err = fill()) return err;
      const size_t take = static_cast<size_t>(std::min<uint64_t>(rend_ - rpos_, need));
      out.append(rbuf_.get() + rpos_, take);
      rpos_ += take;
      need -= take;
      continue;
    }
    // A large rest is read straight into the message: one copy only. With a
    // limit the length is already bounded by it; without one, the message
    // grows only as fast as data arrives.
    const size_t chunk = static_cast<size_t>(
        readLimit_ != 0 ? need : std::min<uint64_t>(need, std::max<size_t>(out.size(), kReadBuffer)));
    const size_t at = out.size();
    out.resize(at + chunk);
    size_t got = 0;
    while (got < chunk) {
      auto [n, err] = sock_.read(std::span<char>(out.data() + at + got, chunk - got), readDeadline_);
      if (err) {
        out.resize(at + got);
        return streamEnd(err);
      }
      got += n;
    }
    need -= chunk;
  }
  return {};
}

Error WebSocket::readMessage(std::string& out) {
  out.clear();
  if (readErr_) return readErr_;
  uint64_t total = 0;
  for (;;) {
    ws::HeaderParse h;
    for (;;) {
      h = parser_.parseHeader(std::span<const char>(rbuf_.get() + rpos_, rend_ - rpos_));
      if (h.status != ws::HeaderParse::Status::needMore) break;
      if (Error err = fill()) return fail(err);
    }
    if (h.status == ws::HeaderParse::Status::fault) return protocolFault(h.fault);
    const ws::FrameHeader& fh = h.header;
    rpos_ += fh.size;

    if (ws::isControl(fh.opcode)) {
      // At most 125 bytes: always buffered whole.
      while (rend_ - rpos_ < fh.length) {
        if (Error err = fill()) return fail(err);
      }
      const std::string_view payload(rbuf_.get() + rpos_, fh.length);
      rpos_ += fh.length;
      if (fh.opcode == ws::opPing) {
        writeControl(ws::opPong, payload);
        continue;
      }
      if (fh.opcode == ws::opPong) continue;
      ws::ClosePayload c = ws::parseClosePayload(payload);
      if (!c.fault.empty()) return protocolFault(c.fault);
      Error closed = Error::make(ws::closeErrorText(c.code, c.reason));
      closing_ = true;
      writeControl(ws::opClose, ws::closePayload(c.code));
      return fail(closed);
    }

    const uint64_t limit = readLimit_;
    if (limit != 0 && fh.length > limit - total) {
      closing_ = true;
      writeControl(ws::opClose, ws::closePayload(ws::closeMessageTooBig));
      return fail(errReadLimit);
    }
    if (Error err = readPayload(out, fh.length)) return fail(err);
    total += fh.length;
    if (fh.fin) return {};
  }
}

Error WebSocket::refuseMessage() {
  closing_ = true;
  writeControl(ws::opClose, ws::closePayload(ws::closeMessageTooBig));
  return fail(errReadLimit);
}

Result<std::string> WebSocket::readMessage() {
  Result<std::string> r;
  r.err = readMessage(r.value);
  return r;
}

Error WebSocket::writeText(std::string_view payload) {
  const Deadline d = writeDeadline_;
  size_t off = 0;
  do {
    const size_t n = std::min(writeFragment, payload.size() - off);
    const bool fin = off + n == payload.size();
    const uint8_t opcode = off == 0 ? ws::opText : ws::opContinuation;
    if (Error err = writeFrame(fin, opcode, payload.substr(off, n), noDeadline, d)) return err;
    off += n;
  } while (off < payload.size());
  return {};
}

void WebSocket::writeControl(uint8_t opcode, std::string_view payload) {
  const Deadline d = deadlineAfter(controlWriteWait);
  (void)writeFrame(true, opcode, payload, d, d);
}

ws::MaskKey WebSocket::nextMaskKey() {
  // Keys are drawn from the OS source in bulk; each is used once.
  if (maskPos_ == maskPool_.size()) {
    randomBytes(maskPool_);
    maskPos_ = 0;
  }
  ws::MaskKey key;
  std::memcpy(key.data(), maskPool_.data() + maskPos_, key.size());
  maskPos_ += key.size();
  return key;
}

bool WebSocket::lockFrame(bool control, Deadline deadline) {
  std::unique_lock<std::mutex> lock(stateMu_);
  if (!control) {
    frameFree_.wait(lock, [this] { return !frameBusy_ && controlWaiting_ == 0; });
  } else {
    controlWaiting_++;
    const bool got = frameFree_.wait_until(lock, deadline, [this] { return !frameBusy_; });
    controlWaiting_--;
    if (!got) {
      frameFree_.notify_all();  // a data frame may have waited for this reply
      return false;
    }
  }
  frameBusy_ = true;
  return true;
}

void WebSocket::unlockFrame() {
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    frameBusy_ = false;
  }
  frameFree_.notify_all();
}

Error WebSocket::writeFrame(bool fin, uint8_t opcode, std::string_view payload, Deadline lockDeadline,
                            Deadline ioDeadline) {
  const bool control = ws::isControl(opcode);
  // Only control replies wait with a bound; when it passes they are dropped.
  if (!lockFrame(control, lockDeadline)) return errTimeout;
  struct Unlock {
    WebSocket* ws;
    ~Unlock() { ws->unlockFrame(); }
  } unlock{this};
  if (writeErr_) return writeErr_;
  if (!control && closing_) {
    writeErr_ = errCloseSent;
    return writeErr_;
  }
  const ws::MaskKey key = nextMaskKey();
  wbuf_.clear();
  ws::appendFrame(wbuf_, fin, opcode, payload, &key);
  if (Error err = sock_.write(wbuf_, ioDeadline)) {
    writeErr_ = err;
    return err;
  }
  if (opcode == ws::opClose) writeErr_ = errCloseSent;
  return {};
}

}  // namespace omrel
