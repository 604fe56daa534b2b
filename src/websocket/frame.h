// The WebSocket frame codec (RFC 6455, section 5): a byte-level parser and
// encoder that never touches a socket. The parser examines bytes the caller
// has buffered and says one of three things: it needs more bytes, here is a
// complete frame header, or the frame breaks the protocol (with the fault's
// text, which the connection sends as the reason of its close frame 1002).
// It reads either side's frames: the client reads unmasked frames from a
// server, the server masked frames from a client.
//
// A FrameParser keeps one bit of state between frames (whether a fragmented
// data message is open), so each direction of a connection has its own; it is
// used by one thread at a time. The free functions are pure.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace omrel::ws {

enum Opcode : uint8_t {
  opContinuation = 0,
  opText = 1,
  opBinary = 2,
  opClose = 8,
  opPing = 9,
  opPong = 10,
};

// The side that reads the frames: a client must get unmasked frames, a server
// masked ones.
enum class Role { client, server };

using MaskKey = std::array<unsigned char, 4>;

// Close status codes the connection itself sends or reports.
inline constexpr uint16_t closeNormal = 1000;
inline constexpr uint16_t closeProtocolError = 1002;
inline constexpr uint16_t closeNoStatus = 1005;
inline constexpr uint16_t closeAbnormal = 1006;
inline constexpr uint16_t closeMessageTooBig = 1009;

// The largest control frame payload.
inline constexpr size_t maxControlPayload = 125;
// The largest frame header: 2 bytes, 8 of extended length, 4 of masking key.
inline constexpr size_t maxHeaderSize = 14;

struct FrameHeader {
  bool fin = false;
  uint8_t opcode = 0;
  bool masked = false;
  MaskKey key{};
  uint64_t length = 0;  // payload bytes
  size_t size = 0;      // header bytes, masking key included
};

inline bool isControl(uint8_t opcode) { return opcode >= 8; }

// Where a frame's payload starts and how long it is, read from the header at
// the start of bytes whatever else the header says (faults included).
struct FrameLayout {
  size_t size = 0;      // header bytes, masking key included; 0: not all there yet
  uint64_t length = 0;  // payload bytes
};
// The one decoding of the length: the 7-bit length, or the 16-bit or 64-bit
// extended length after it (network order). A length with the top bit set is
// taken as it stands: it exceeds any message size limit and is refused there.
FrameLayout frameLayout(std::span<const char> bytes);

struct HeaderParse {
  enum class Status { needMore, header, fault };
  Status status = Status::needMore;
  FrameHeader header;  // for Status::header
  std::string fault;   // for Status::fault: "RSV1 set, bad MASK"
};

class FrameParser {
 public:
  explicit FrameParser(Role reader) : reader_(reader) {}

  // Examines bytes, which start at a frame boundary, for one frame header.
  // Faults are found from the first two bytes alone; several faults of one
  // header are joined with ", " in a fixed order. A header that is accepted
  // updates the fragmentation state, so each header is passed in once.
  HeaderParse parseHeader(std::span<const char> bytes);

  // Examines bytes for one whole frame: its header and all of its payload.
  // On Status::frame the payload is unmasked into payload and consumed says
  // how many bytes the frame took; the fragmentation state changes only then.
  // Meant for small frames: the caller bounds header.length itself (with
  // peekHeader) before buffering a large payload.
  struct FrameParse {
    enum class Status { needMore, frame, fault };
    Status status = Status::needMore;
    FrameHeader header;
    std::string payload;
    size_t consumed = 0;
    std::string fault;
  };
  FrameParse parseFrame(std::span<const char> bytes);

  // Like parseHeader, without changing the fragmentation state.
  HeaderParse peekHeader(std::span<const char> bytes) const;

  // True while a fragmented data message has begun and not yet ended.
  bool inMessage() const { return inMessage_; }

 private:
  // The faults of the header that starts with bytes b0 and b1, joined with
  // ", " (empty when there are none).
  std::string headerFaults(unsigned char b0, unsigned char b1) const;
  void commit(const FrameHeader& h);

  Role reader_;
  bool inMessage_ = false;
};

// XORs data with key, starting at byte offset of the key's cycle (the
// position of data's first byte within the frame payload).
void applyMask(std::span<char> data, const MaskKey& key, uint64_t offset = 0);

// Appends the header of a frame; masked when key is given.
void appendFrameHeader(std::string& out, bool fin, uint8_t opcode, uint64_t length,
                       const MaskKey* key);

// Appends a whole frame; masked (payload included) when key is given.
void appendFrame(std::string& out, bool fin, uint8_t opcode, std::string_view payload,
                 const MaskKey* key);

// The payload of a close frame: the code in network order and the reason, or
// nothing at all for closeNoStatus.
std::string closePayload(uint16_t code, std::string_view reason = {});

struct ClosePayload {
  uint16_t code = closeNoStatus;  // closeNoStatus when the payload held none
  std::string_view reason;        // points into the parsed payload
  std::string fault;              // "bad close code 1004", "invalid utf8 payload in close frame"
};

// Reads a received close frame's payload. A payload shorter than two bytes
// carries no status. A code outside 1000-1003, 1007-1013 and 3000-4999 and a
// reason that is not valid UTF-8 are faults.
ClosePayload parseClosePayload(std::string_view payload);

// The text of the error a read returns for a close: "websocket: close 1000
// (normal): reason" (the name only for named codes, the reason only when
// one was given).
std::string closeErrorText(uint16_t code, std::string_view reason);

}  // namespace omrel::ws
