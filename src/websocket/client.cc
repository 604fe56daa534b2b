#include "websocket/client.h"

#include <algorithm>
#include <cstring>

#include "platform/random.h"
#include "websocket/handshake.h"

namespace omrel {

namespace {

// Large enough that many small messages arrive with one read, and below the
// size from which allocators map and unmap memory for each block (128 KiB in
// glibc), so a connection's buffer comes from the heap.
constexpr size_t kReadBuffer = 64 * 1024;
// Payload still missing at or above this is read straight into the message.
constexpr size_t kDirectRead = kReadBuffer / 2;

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
  ws::ResponseHeadParser head;
  char chunk[4096];
  for (;;) {
    auto [n, rerr] = sock.read(chunk, deadline);
    if (rerr) return {nullptr, rerr.is(errEOF) ? errUnexpectedEOF : rerr};
    received.append(chunk, n);
    ws::ResponseParse p = head.step(received);
    if (p.status == ws::ResponseParse::Status::needMore) continue;
    if (p.status == ws::ResponseParse::Status::malformed) return {nullptr, p.err};
    if (Error bad = ws::checkHandshake(p.response, key)) return {nullptr, bad};
    // What followed the head is the start of the WebSocket stream.
    std::string_view leftover = std::string_view(received).substr(p.consumed);
    return {std::unique_ptr<WebSocket>(new WebSocket(std::move(sock), leftover)), {}};
  }
}

WebSocket::WebSocket(TcpSocket sock, std::string_view leftover)
    : sock_(std::move(sock)),
      rbufSize_(std::max(kReadBuffer, leftover.size())),
      rbuf_(std::make_unique_for_overwrite<char[]>(rbufSize_)) {
  std::memcpy(rbuf_.get(), leftover.data(), leftover.size());
  rend_ = leftover.size();
}

WebSocket::~WebSocket() = default;

Error WebSocket::fail(Error err) {
  readErr_ = err;
  return err;
}

Error WebSocket::fill(Deadline deadline) {
  // Keep the unread bytes (at most a partial header or control frame) at the
  // front, so the whole buffer is free for the read.
  const size_t unread = rend_ - rpos_;
  if (rpos_ > 0) {
    std::memmove(rbuf_.get(), rbuf_.get() + rpos_, unread);
    rpos_ = 0;
    rend_ = unread;
  }
  auto [n, err] = sock_.read(std::span<char>(rbuf_.get() + rend_, rbufSize_ - rend_), deadline);
  if (err) return ws::streamEnd(err);
  rend_ += n;
  return {};
}

namespace {

// Room for n bytes at the end of out, to be read into.
void growForRead(ByteBuffer& out, size_t n) { out.resizeForOverwrite(n); }
void growForRead(std::string& out, size_t n) { out.resize(n); }

}  // namespace

template <class Out>
Error WebSocket::readDirect(Out& out) {
  // A large rest of a frame is read straight into the message: one copy
  // only. With a limit the length is already bounded by it; without one, the
  // message grows only as fast as data arrives.
  const uint64_t need = reader_.payloadLeft();
  const size_t chunk = static_cast<size_t>(
      readLimit_ != 0 ? need : std::min<uint64_t>(need, std::max<size_t>(out.size(), kReadBuffer)));
  const size_t at = out.size();
  growForRead(out, at + chunk);
  size_t got = 0;
  Error err;
  while (got < chunk && !err) {
    auto [n, rerr] = sock_.read(std::span<char>(out.data() + at + got, chunk - got), readDeadline_);
    got += n;
    err = rerr;
  }
  growForRead(out, at + got);
  reader_.payloadRead(std::span<char>(out.data() + at, got));
  return err ? ws::streamEnd(err) : Error();
}

void WebSocket::drainAfterFault() {
  const Deadline d = earlier(deadlineAfter(ws::closeDrainTime), readDeadline_);
  for (;;) {
    bool sawClose = false;
    rpos_ += reader_.drain(std::span<const char>(rbuf_.get() + rpos_, rend_ - rpos_), sawClose);
    if (sawClose || fill(d)) return;
  }
}

template <class Out>
Error WebSocket::readInto(Out& out) {
  out.clear();
  if (readErr_) return readErr_;
  for (;;) {
    ws::MessageReader::Step s =
        reader_.step(std::span<const char>(rbuf_.get() + rpos_, rend_ - rpos_), out, readLimit_);
    rpos_ += s.consumed;
    switch (s.kind) {
      case ws::MessageReader::Step::Kind::message:
        return {};
      case ws::MessageReader::Step::Kind::ping:
        writeControl(ws::opPong, s.payload);
        continue;
      case ws::MessageReader::Step::Kind::close:
        closing_ = true;
        writeControl(ws::opClose, s.reply);
        return fail(s.err);
      case ws::MessageReader::Step::Kind::fault:
        closing_ = true;
        writeControl(ws::opClose, s.reply);
        drainAfterFault();
        return fail(s.err);
      case ws::MessageReader::Step::Kind::needMore:
        break;
    }
    // A small rest comes through the buffer, often with the next frames.
    Error err = rpos_ == rend_ && reader_.payloadLeft() >= kDirectRead ? readDirect(out)
                                                                       : fill(readDeadline_);
    if (err) return fail(err);
  }
}

Error WebSocket::readMessage(ByteBuffer& out) { return readInto(out); }
Error WebSocket::readMessage(std::string& out) { return readInto(out); }

Error WebSocket::refuseMessage() {
  closing_ = true;
  writeControl(ws::opClose, ws::closePayload(ws::closeMessageTooBig));
  drainAfterFault();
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

Error WebSocket::writeFrame(bool fin, uint8_t opcode, std::string_view payload,
                            Deadline lockDeadline, Deadline ioDeadline) {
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
