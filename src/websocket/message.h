// The WebSocket message layer (RFC 6455, sections 5.4 to 5.5) for either
// side of a connection, as a byte-level state machine that never touches a
// socket: it takes the bytes received, joins data frames into messages
// within a size limit, and says what the connection must do about control
// frames and faults. The client (websocket.h: unmasked frames in, masked
// out) and the development daemon (tools/devkit/ws_server.h: masked frames
// in, unmasked out) both drive it.
//
// A MessageReader holds the state of one direction of one connection and is
// used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytebuf.h"
#include "base/error.h"
#include "websocket/frame.h"

namespace omrel {

// Every write after a close frame was received or sent ("websocket: close sent").
extern const Error& errCloseSent;
// A message larger than the read limit ("websocket: read limit exceeded").
extern const Error& errReadLimit;

namespace ws {

// The read error for the end of the TCP stream before a close frame ("websocket:
// close 1006 (abnormal closure): unexpected EOF", which is errUnexpectedEOF);
// any other error comes back as it is.
Error streamEnd(const Error& err);

// How long a connection that has sent close 1002 or 1009 reads on, for the
// peer's close frame, before it closes its socket: without that, a peer still
// writing could lose the close frame to the reset.
inline constexpr auto closeDrainTime = std::chrono::seconds(1);

class MessageReader {
 public:
  // The side that reads: Role::client takes unmasked frames, Role::server
  // masked ones.
  explicit MessageReader(Role reader) : parser_(reader) {}

  struct Step {
    enum class Kind {
      needMore,  // every byte that can be used now was used: give more
      message,   // out holds one whole data message
      ping,      // answer with a pong carrying payload
      close,     // the peer closed: send a close frame with reply, then the read fails with err
      fault,     // a protocol fault or a message above the limit: send a close
                 // frame with reply, then the read fails with err
    };
    Kind kind = Kind::needMore;
    size_t consumed = 0;       // bytes of the input used, whatever the kind
    uint8_t opcode = 0;        // message: opText or opBinary
    std::string_view payload;  // ping: valid until the next call
    std::string reply;         // close, fault: the close frame's payload
    Error err;                 // close, fault
  };

  // Examines bytes (the unused input, starting where the last call stopped)
  // and appends the payload of the message being read to out. limit is the
  // largest message, counted over all its frames (0: none). A control frame
  // is taken only whole, so the caller keeps up to 139 bytes it was not yet
  // able to use. After close or fault the reader takes no more messages:
  // drain skips what follows.
  // Out is std::string or ByteBuffer.
  template <class Out>
  Step step(std::span<const char> bytes, Out& out, uint64_t limit);

  // Payload bytes of the current data frame not yet received. The caller may
  // append them to out itself (straight from the socket) and report them
  // with payloadRead, so a large payload is copied once.
  uint64_t payloadLeft() const { return left_; }
  void payloadRead(std::span<char> bytes);

  // True between frames: no part of a frame has been used yet.
  bool atFrameStart() const { return left_ == 0 && !inPayload_; }
  // Frames taken whole so far (a changing count shows progress).
  uint64_t framesDone() const { return frames_; }

  // After a fault: skips the peer's frames in bytes until its close frame.
  // Returns the bytes used; sawClose says the close frame has begun (its
  // header is left unused).
  size_t drain(std::span<const char> bytes, bool& sawClose);

 private:
  // Appends what bytes hold of the current data frame's payload to out and
  // returns how many bytes that took.
  template <class Out>
  size_t takePayload(std::span<const char> bytes, Out& out);
  // Takes the whole control frame at the start of frame (consumed: the input
  // used up to its end): the step to return for a ping or a close, nothing
  // for a pong.
  std::optional<Step> controlFrame(const FrameHeader& fh, std::span<const char> frame,
                                   size_t consumed);
  // Starts taking the payload of the data frame fh announces.
  void beginDataFrame(const FrameHeader& fh);
  Step endFrame();

  FrameParser parser_;
  std::string control_;     // the payload of the last control frame, unmasked
  uint64_t total_ = 0;      // payload bytes of the message so far
  uint64_t left_ = 0;       // payload bytes of the current data frame still to come
  uint64_t offset_ = 0;     // payload bytes of the current data frame so far
  bool inPayload_ = false;  // a data frame's header was taken
  bool fin_ = false;        // of the current data frame
  MaskKey key_{};           // of the current data frame (Role::server)
  bool masked_ = false;
  uint8_t opcode_ = 0;  // of the message
  uint64_t frames_ = 0;
  uint64_t drainSkip_ = 0;  // bytes of a frame to skip while draining
};

}  // namespace ws
}  // namespace omrel
