/*
 * Drives MessageReader over raw received bytes: step alternates between taking the current data
 * frame's payload and parsing the next header, takes control frames only whole, and returns at the
 * first message, ping, close or fault. After a fault, drain skips the peer's frames up to its
 * close. The shared write and limit errors and the end-of-stream mapping live here too.
 */
#include "websocket/message.h"

#include <algorithm>
#include <optional>

namespace omrel {

const Error& errCloseSent = Error::keep(Error::make("websocket: close sent"));
const Error& errReadLimit = Error::keep(Error::make("websocket: read limit exceeded"));

namespace ws {

// Only errEOF is rewritten, into the 1006 abnormal-closure text wrapped around errUnexpectedEOF;
// any other error passes through.
Error streamEnd(const Error& err) {
  if (!err.is(errEOF)) return err;
  return Error::wrap(closeErrorText(closeAbnormal, "") + ": ", errUnexpectedEOF);
}

namespace {

MessageReader::Step faultStep(size_t consumed, uint16_t code, std::string_view fault, Error err) {
  MessageReader::Step s;
  s.kind = MessageReader::Step::Kind::fault;
  s.consumed = consumed;
  s.reply = closePayload(code, fault);
  s.err = std::move(err);
  return s;
}

// kind stays needMore; consumed lets the caller drop bytes already taken even when nothing
// happened.
MessageReader::Step needMore(size_t consumed) {
  MessageReader::Step s;
  s.consumed = consumed;
  return s;
}

MessageReader::Step protocolFault(size_t consumed, const std::string& fault) {
  return faultStep(consumed, closeProtocolError, fault, Error::make("websocket: " + fault));
}

}  // namespace

// bytes must not exceed payloadLeft(). offset_ carries the position within the frame's payload, so
// a payload handed over in pieces is unmasked as if whole.
void MessageReader::payloadRead(std::span<char> bytes) {
  if (masked_) applyMask(bytes, key_, offset_);
  offset_ += bytes.size();
  left_ -= bytes.size();
}

// A non-final frame returns a needMore-kind step so step reads the next header; a final one resets
// total_, so the limit counts each message anew.
MessageReader::Step MessageReader::endFrame() {
  Step s;
  inPayload_ = false;
  frames_++;
  if (fin_) {
    s.kind = Step::Kind::message;
    s.opcode = opcode_;
    total_ = 0;
  }
  return s;
}

template <class Out>
size_t MessageReader::takePayload(std::span<const char> bytes, Out& out) {
  const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, bytes.size()));
  if (take > 0) {
    out.append(bytes.data(), take);
    payloadRead(std::span<char>(out.data() + out.size() - take, take));
  }
  return take;
}

std::optional<MessageReader::Step> MessageReader::controlFrame(const FrameHeader& fh,
                                                               std::span<const char> frame,
                                                               size_t consumed) {
  // The copy in control_ keeps a ping's payload view valid until the next call. A pong yields no
  // step, and a close whose payload fails parsing becomes a 1002 fault, while a valid one is
  // answered with its code alone.
  control_.assign(frame.data() + fh.size, fh.length);
  if (fh.masked) applyMask(control_, fh.key);
  frames_++;
  if (fh.opcode == opPong) return std::nullopt;
  Step s;
  s.consumed = consumed;
  if (fh.opcode == opPing) {
    s.kind = Step::Kind::ping;
    s.payload = control_;
    return s;
  }
  const ClosePayload c = parseClosePayload(control_);
  if (!c.fault.empty()) return protocolFault(consumed, c.fault);
  s.kind = Step::Kind::close;
  s.reply = closePayload(c.code);
  s.err = Error::make(closeErrorText(c.code, c.reason));
  return s;
}

void MessageReader::beginDataFrame(const FrameHeader& fh) {
  // A continuation keeps the first frame's opcode, while offset_ and the key restart, since each
  // frame is masked on its own.
  if (fh.opcode != opContinuation) opcode_ = fh.opcode;
  total_ += fh.length;
  left_ = fh.length;
  offset_ = 0;
  fin_ = fh.fin;
  masked_ = fh.masked;
  key_ = fh.key;
  inPayload_ = true;
}

template <class Out>
MessageReader::Step MessageReader::step(std::span<const char> bytes, Out& out, uint64_t limit) {
  size_t used = 0;
  for (;;) {
    if (inPayload_) {
      used += takePayload(bytes.subspan(used), out);
      if (left_ > 0) return needMore(used);
      Step s = endFrame();
      if (s.kind == Step::Kind::message) {
        s.consumed = used;
        return s;
      }
      continue;
    }

    const std::span<const char> rest = bytes.subspan(used);
    // A control header leaves the fragmentation state alone, so it may be
    // parsed again when its payload was not all there.
    const HeaderParse h = parser_.parseHeader(rest);
    if (h.status == HeaderParse::Status::needMore) return needMore(used);
    if (h.status == HeaderParse::Status::fault) return protocolFault(used, h.fault);
    const FrameHeader& fh = h.header;

    if (isControl(fh.opcode)) {
      // At most 125 bytes: taken only whole.
      if (rest.size() - fh.size < fh.length) return needMore(used);
      used += fh.size + fh.length;
      if (std::optional<Step> s = controlFrame(fh, rest, used)) return std::move(*s);
      continue;
    }

    // Comparing with limit − total_ avoids overflowing total_ + length, and total_ never exceeds
    // limit because every frame passes this check. With limit 8 and a 5-byte first frame, a second
    // of 4 faults and one of 3 passes.
    if (limit != 0 && fh.length > limit - total_) {
      // The frame's payload is skipped by drain.
      drainSkip_ = fh.length;
      return faultStep(used + fh.size, closeMessageTooBig, {}, errReadLimit);
    }
    used += fh.size;
    beginDataFrame(fh);
  }
}

// The template is defined here, so its two Out types are instantiated explicitly.
template MessageReader::Step MessageReader::step(std::span<const char>, std::string&, uint64_t);
template MessageReader::Step MessageReader::step(std::span<const char>, ByteBuffer&, uint64_t);

// Each round first skips what remains of a payload, possibly across calls, then looks at the next
// frame: a close stops before its header; otherwise the header is used at once and its payload
// length becomes drainSkip_. Fewer than 2 bytes, or a layout size of 0, wait for more.
size_t MessageReader::drain(std::span<const char> bytes, bool& sawClose) {
  sawClose = false;
  size_t used = 0;
  for (;;) {
    const size_t skip = static_cast<size_t>(std::min<uint64_t>(drainSkip_, bytes.size() - used));
    used += skip;
    drainSkip_ -= skip;
    if (drainSkip_ > 0) return used;
    // Only the frame's layout matters here, so a header with a fault is
    // skipped like any other.
    const std::span<const char> rest = bytes.subspan(used);
    if (rest.size() < 2) return used;
    if ((static_cast<unsigned char>(rest[0]) & 0x0f) == opClose) {
      sawClose = true;
      return used;
    }
    const FrameLayout layout = frameLayout(rest);
    if (layout.size == 0) return used;
    used += layout.size;
    drainSkip_ = layout.length;
  }
}

}  // namespace ws
}  // namespace omrel
