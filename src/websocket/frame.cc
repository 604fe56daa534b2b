/*
 * Implements the frame codec declared in frame.h: frameLayout decodes only where a payload starts
 * and how long it is, and FrameParser layers fault checks and fragmentation tracking on top of it.
 * peekHeader runs headerFaults on the first two bytes before calling frameLayout, so a bad frame
 * is refused even while the rest of its header is still missing. parseHeader and parseFrame then
 * call commit, which is the only place inMessage_ changes. The encoder (appendFrameHeader,
 * appendFrame, applyMask) and the close-payload helpers are free functions that share no state.
 */
#include "websocket/frame.h"

#include <cstring>

#include "base/utf8.h"

namespace omrel::ws {
namespace {

// Joins faults with ", " so headerFaults can report several in one string; the first fault gets no
// separator.
void appendFault(std::string& faults, std::string_view fault) {
  if (!faults.empty()) faults += ", ";
  faults += fault;
}

// Refused codes include 0-999, 1004-1006, 1014-2999 and 5000 and above; 1005 and 1015 are refused
// here although closeCodeName names them.
bool validReceivedCloseCode(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

// Codes with no case here, such as 1004, 1012, 1013 and 3000 and above, give nullptr, which
// closeErrorText takes as leaving out the parenthesised name.
const char* closeCodeName(uint16_t code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1015:
      return "TLS handshake error";
    default:
      return nullptr;
  }
}

}  // namespace

FrameLayout frameLayout(std::span<const char> bytes) {
  FrameLayout l;
  // With under two bytes, size stays 0, meaning the header is not all there yet.
  if (bytes.size() < 2) return l;
  const auto b1 = static_cast<unsigned char>(bytes[1]);
  const unsigned len7 = b1 & 0x7f;
  // A 7-bit length of 126 announces a 16-bit extended length and 127 a 64-bit one; any other value
  // is the payload length itself.
  const size_t extended = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  // Example: b1 = 0xfe (mask bit plus 126) gives size 2 + 2 + 4 = 8, so eight bytes must be
  // buffered before any length is returned.
  const size_t size = 2 + extended + ((b1 & 0x80) ? 4 : 0);
  if (bytes.size() < size) return l;
  if (extended == 0) {
    l.length = len7;
  } else {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + 2;
    // Big-endian accumulation: the bytes 0x01 0x00 give 1 << 8 | 0 = 256. Eight shifts of a
    // uint64_t keep all 64 bits.
    for (size_t i = 0; i < extended; i++) l.length = l.length << 8 | p[i];
  }
  l.size = size;
  return l;
}

std::string FrameParser::headerFaults(unsigned char b0, unsigned char b1) const {
  const uint8_t opcode = b0 & 0x0f;
  const bool fin = (b0 & 0x80) != 0;
  const bool masked = (b1 & 0x80) != 0;
  const unsigned len7 = b1 & 0x7f;
  // Listed in the order in which they are reported.
  std::string faults;
  if (b0 & 0x40) appendFault(faults, "RSV1 set");  // no extension was agreed
  if (b0 & 0x20) appendFault(faults, "RSV2 set");
  if (b0 & 0x10) appendFault(faults, "RSV3 set");
  // The opcode checks run after the RSV checks and before the mask check, which fixes the order in
  // which faults appear in the joined text.
  switch (opcode) {
    case opClose:
    case opPing:
    case opPong:
      // 126 and 127 announce an extended length, so they exceed 125 too.
      if (len7 > maxControlPayload) appendFault(faults, "len > 125 for control");
      if (!fin) appendFault(faults, "FIN not set on control");
      break;
    case opText:
    case opBinary:
      // A new data message while a fragmented one is still open.
      if (inMessage_) appendFault(faults, "data before FIN");
      break;
    case opContinuation:
      // A continuation with no fragmented message open.
      if (!inMessage_) appendFault(faults, "continuation after FIN");
      break;
    default:
      appendFault(faults, "bad opcode " + std::to_string(opcode));
      break;
  }
  // A client gets only unmasked frames and a server only masked ones.
  if (masked != (reader_ == Role::server)) appendFault(faults, "bad MASK");
  return faults;
}

HeaderParse FrameParser::peekHeader(std::span<const char> bytes) const {
  HeaderParse r;
  // With under two bytes nothing can be judged, so the status stays needMore.
  if (bytes.size() < 2) return r;
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  const auto b1 = static_cast<unsigned char>(bytes[1]);
  // Every fault can be told from the first two bytes.
  if (std::string faults = headerFaults(b0, b1); !faults.empty()) {
    r.status = HeaderParse::Status::fault;
    r.fault = std::move(faults);
    return r;
  }
  const FrameLayout layout = frameLayout(bytes);
  // A layout size of 0 means the extended length or the masking key has not fully arrived.
  if (layout.size == 0) return r;
  FrameHeader& h = r.header;
  h.fin = (b0 & 0x80) != 0;
  h.opcode = b0 & 0x0f;
  h.masked = (b1 & 0x80) != 0;
  h.length = layout.length;
  h.size = layout.size;
  // The masking key is the last four header bytes, right after the length fields.
  if (h.masked) std::memcpy(h.key.data(), bytes.data() + layout.size - 4, 4);
  r.status = HeaderParse::Status::header;
  return r;
}

void FrameParser::commit(const FrameHeader& h) {
  // Only data frames touch the state, so control frames may arrive between fragments without
  // ending the message. A final frame closes the message; a non-final one opens it or keeps it
  // open.
  if (h.opcode == opText || h.opcode == opBinary || h.opcode == opContinuation) inMessage_ = !h.fin;
}

HeaderParse FrameParser::parseHeader(std::span<const char> bytes) {
  // A fault or needMore skips commit, so those results leave the fragmentation state as it was.
  HeaderParse r = peekHeader(bytes);
  if (r.status == HeaderParse::Status::header) commit(r.header);
  return r;
}

FrameParser::FrameParse FrameParser::parseFrame(std::span<const char> bytes) {
  FrameParse f;
  HeaderParse h = peekHeader(bytes);
  if (h.status == HeaderParse::Status::fault) {
    f.status = FrameParse::Status::fault;
    f.fault = std::move(h.fault);
    return f;
  }
  // needMore is tested first so that header.size is known before the subtraction. A header status
  // means the whole header lies inside bytes, so the subtraction cannot underflow.
  if (h.status == HeaderParse::Status::needMore || bytes.size() - h.header.size < h.header.length) {
    return f;
  }
  f.header = h.header;
  // The payload is copied out of bytes, so it stays valid after the caller drops its buffer.
  // commit runs last, so only a complete frame changes the state.
  f.payload.assign(bytes.data() + h.header.size, h.header.length);
  if (h.header.masked) applyMask(f.payload, h.header.key);
  f.consumed = h.header.size + h.header.length;
  f.status = FrameParse::Status::frame;
  commit(h.header);
  return f;
}

void applyMask(std::span<char> data, const MaskKey& key, uint64_t offset) {
  // Rotate the key so that index 0 lines up with data[0], then XOR eight
  // bytes at a time.
  unsigned char k[8];
  // Example: offset 1 gives k = key[1], key[2], key[3], key[0], key[1], and so on, so data[0] is
  // XORed with key[1]. Because 8 is a multiple of 4, the same 8-byte pattern fits every word.
  for (int i = 0; i < 8; i++) k[i] = key[(offset + i) % 4];
  uint64_t k8;
  // memcpy loads avoid unaligned access through a uint64_t pointer. Byte order does not matter,
  // because k8 has the same memory layout as k.
  std::memcpy(&k8, k, 8);
  char* p = data.data();
  size_t n = data.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    v ^= k8;
    std::memcpy(p, &v, 8);
  }
  // At most seven bytes remain. The loop advanced by a multiple of 8, which is also a multiple of
  // 4, so k[i] is still the right key byte.
  for (size_t i = 0; i < n; i++) p[i] = static_cast<char>(p[i] ^ k[i]);
}

void appendFrameHeader(std::string& out, bool fin, uint8_t opcode, uint64_t length,
                       const MaskKey* key) {
  char h[maxHeaderSize];
  size_t n = 0;
  h[n++] = static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f));
  const char maskBit = key ? static_cast<char>(0x80) : 0;
  // The shortest form is chosen: up to 125 inline, up to 65535 in 16 bits, and anything larger in
  // 64 bits, all in network order.
  if (length <= 125) {
    h[n++] = static_cast<char>(maskBit | static_cast<char>(length));
  } else if (length <= 0xffff) {
    h[n++] = static_cast<char>(maskBit | 126);
    h[n++] = static_cast<char>(length >> 8);
    h[n++] = static_cast<char>(length);
  } else {
    h[n++] = static_cast<char>(maskBit | 127);
    // The most significant byte is written first: 65536 becomes 00 00 00 00 00 01 00 00.
    for (int i = 7; i >= 0; i--) h[n++] = static_cast<char>(length >> (8 * i));
  }
  if (key) {
    std::memcpy(h + n, key->data(), 4);
    n += 4;
  }
  out.append(h, n);
}

void appendFrame(std::string& out, bool fin, uint8_t opcode, std::string_view payload,
                 const MaskKey* key) {
  appendFrameHeader(out, fin, opcode, payload.size(), key);
  // at marks where the payload starts, so only the payload is masked in place, not the header or
  // earlier contents of out.
  const size_t at = out.size();
  out.append(payload);
  if (key) applyMask(std::span<char>(out.data() + at, payload.size()), *key);
}

std::string closePayload(uint16_t code, std::string_view reason) {
  // closeNoStatus gives an empty payload, which parseClosePayload reads back as closeNoStatus.
  if (code == closeNoStatus) return {};
  std::string p;
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xff);
  p.append(reason);
  return p;
}

ClosePayload parseClosePayload(std::string_view payload) {
  ClosePayload c;
  // A payload under two bytes leaves code at closeNoStatus with no fault and an empty reason.
  if (payload.size() < 2) return c;
  c.code = static_cast<uint16_t>(static_cast<unsigned char>(payload[0]) << 8 |
                                 static_cast<unsigned char>(payload[1]));
  // On a bad code the reason is left empty and the UTF-8 check is skipped.
  if (!validReceivedCloseCode(c.code)) {
    c.fault = "bad close code " + std::to_string(c.code);
    return c;
  }
  // reason is a view into payload, so payload must outlive the returned ClosePayload.
  c.reason = payload.substr(2);
  if (!utf8::valid(c.reason)) c.fault = "invalid utf8 payload in close frame";
  return c;
}

std::string closeErrorText(uint16_t code, std::string_view reason) {
  std::string s = "websocket: close " + std::to_string(code);
  if (const char* name = closeCodeName(code)) {
    s += " (";
    s += name;
    s += ')';
  }
  if (!reason.empty()) {
    s += ": ";
    s += reason;
  }
  return s;
}

}  // namespace omrel::ws
