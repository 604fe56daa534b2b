// The WebSocket frame codec over arbitrary bytes from a peer, read the way a
// connection reads them: frame after frame, with the bytes arriving in pieces
// of a size the input chooses. Properties:
// - every outcome is a complete frame, "need more bytes" or a fault whose
//   text is a ", "-joined list of the named faults, in their fixed order;
// - a header parsed from a prefix never changes as more bytes arrive, and a
//   fault shows from the first two bytes;
// - a frame's payload is exactly its announced length, and a frame whose
//   header is in shortest form re-encodes to the same bytes;
// - close payloads give a code and reason or one of the two close faults.
// The same bytes are read as a client (unmasked frames expected) and as a
// server (masked frames expected).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "websocket/frame.h"

namespace {

using namespace omrel;
using ws::FrameParser;
using ws::HeaderParse;

bool knownFaultList(std::string_view faults) {
  static const std::string_view order[] = {
      "RSV1 set",
      "RSV2 set",
      "RSV3 set",
      "len > 125 for control",
      "FIN not set on control",
      "data before FIN",
      "continuation after FIN",
      "bad opcode ",
      "bad MASK",
  };
  size_t next = 0;  // faults come in this order, each at most once
  while (true) {
    bool matched = false;
    for (size_t k = next; k < std::size(order); k++) {
      const std::string_view f = order[k];
      if (faults.substr(0, f.size()) != f) continue;
      faults.remove_prefix(f.size());
      if (f == "bad opcode ") {
        // 3-7 and 11-15 are the reserved opcodes.
        const size_t digits = faults.find_first_not_of("0123456789");
        const std::string num(faults.substr(0, digits));
        if (num.empty() || num.size() > 2) return false;
        const int op = std::stoi(num);
        if (!((op >= 3 && op <= 7) || (op >= 11 && op <= 15))) return false;
        faults.remove_prefix(num.size());
      }
      next = k + 1;
      matched = true;
      break;
    }
    if (!matched) return false;
    if (faults.empty()) return true;
    if (faults.substr(0, 2) != ", ") return false;
    faults.remove_prefix(2);
  }
}

size_t shortestHeaderSize(const ws::FrameHeader& h) {
  return 2 + (h.length <= 125 ? 0 : h.length <= 0xffff ? 2 : 8) + (h.masked ? 4 : 0);
}

void checkClose(std::string_view payload) {
  const ws::ClosePayload c = ws::parseClosePayload(payload);
  if (payload.size() < 2) {
    FUZZ_CHECK(c.code == ws::closeNoStatus && c.fault.empty());
    return;
  }
  if (!c.fault.empty()) {
    FUZZ_CHECK(c.fault == "bad close code " + std::to_string(c.code) ||
               c.fault == "invalid utf8 payload in close frame");
    return;
  }
  FUZZ_CHECK(c.reason == payload.substr(2));
  const std::string text = ws::closeErrorText(c.code, c.reason);
  FUZZ_CHECK(text.starts_with("websocket: close " + std::to_string(c.code)));
  // The reply carries the same code and no reason.
  FUZZ_CHECK(ws::closePayload(c.code).size() == 2);
}

// Reads frames from bytes as one side of a connection, offering the parser
// growing prefixes of each frame in steps of `step` bytes.
void readAs(ws::Role role, std::string_view bytes, size_t step) {
  FrameParser parser(role);
  while (!bytes.empty()) {
    // Watch the header appear byte by byte, without committing.
    HeaderParse first;
    for (size_t n = 0; n <= std::min(bytes.size(), ws::maxHeaderSize); n++) {
      const HeaderParse p = parser.peekHeader(bytes.substr(0, n));
      if (n < 2) {
        FUZZ_CHECK(p.status == HeaderParse::Status::needMore);
        continue;
      }
      if (n == 2) first = p;
      if (first.status == HeaderParse::Status::fault) {
        FUZZ_CHECK(p.status == HeaderParse::Status::fault && p.fault == first.fault);
        continue;
      }
      FUZZ_CHECK(p.status != HeaderParse::Status::fault);
      if (first.status == HeaderParse::Status::header) {
        FUZZ_CHECK(p.status == HeaderParse::Status::header);
        FUZZ_CHECK(p.header.size == first.header.size && p.header.length == first.header.length);
      }
      if (p.status == HeaderParse::Status::header) first = p;
    }

    FrameParser::FrameParse f;
    for (size_t n = std::min(step, bytes.size());; n = std::min(n + step, bytes.size())) {
      f = parser.parseFrame(bytes.substr(0, n));
      if (f.status != FrameParser::FrameParse::Status::needMore || n == bytes.size()) break;
    }
    switch (f.status) {
      case FrameParser::FrameParse::Status::needMore:
        return;  // the input ends inside a frame
      case FrameParser::FrameParse::Status::fault:
        FUZZ_CHECK(knownFaultList(f.fault));
        return;  // the connection ends on a fault
      case FrameParser::FrameParse::Status::frame:
        break;
    }
    const ws::FrameHeader& h = f.header;
    FUZZ_CHECK(f.consumed == h.size + h.length && f.consumed <= bytes.size());
    FUZZ_CHECK(f.payload.size() == h.length);
    FUZZ_CHECK(h.masked == (role == ws::Role::server));
    if (ws::isControl(h.opcode)) FUZZ_CHECK(h.fin && h.length <= ws::maxControlPayload);
    if (h.size == shortestHeaderSize(h)) {
      std::string again;
      ws::appendFrame(again, h.fin, h.opcode, f.payload, h.masked ? &h.key : nullptr);
      FUZZ_CHECK(again == bytes.substr(0, f.consumed));
    }
    if (h.opcode == ws::opClose) {
      checkClose(f.payload);
      return;  // nothing is read after a close
    }
    bytes.remove_prefix(f.consumed);
  }
}

// Whatever the input, a frame the encoder makes parses back to itself.
void roundTrip(std::string_view data) {
  const ws::MaskKey key = {0x12, 0x34, 0x56, 0x78};
  std::string wire;
  ws::appendFrame(wire, false, ws::opText, data, &key);
  ws::appendFrame(wire, true, ws::opContinuation, data.substr(data.size() / 2), &key);
  FrameParser server(ws::Role::server);
  std::string_view rest = wire;
  for (std::string_view want : {data, data.substr(data.size() / 2)}) {
    const FrameParser::FrameParse f = server.parseFrame(rest);
    FUZZ_CHECK(f.status == FrameParser::FrameParse::Status::frame);
    FUZZ_CHECK(f.payload == want);
    rest.remove_prefix(f.consumed);
  }
  FUZZ_CHECK(rest.empty() && !server.inMessage());

  // Masking from any offset of the key's cycle is its own inverse.
  std::string masked(data);
  const uint64_t offset = data.empty() ? 0 : static_cast<unsigned char>(data[0]);
  ws::applyMask(masked, key, offset);
  ws::applyMask(masked, key, offset);
  FUZZ_CHECK(masked == data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 16;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  readAs(ws::Role::client, bytes, step);
  readAs(ws::Role::server, bytes, step);
  roundTrip(bytes);
  return 0;
}
