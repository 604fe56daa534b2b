// Native-messaging frames: how the bridge and the browser extension delimit
// messages on standard input and output. A frame is a 4-byte little-endian
// unsigned payload length followed by the payload (one JSON message), with
// nothing between frames. Payloads above maxFrameBytes are refused in both
// directions. Stateless functions; the stream is the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/bounds.h"
#include "base/byteio.h"
#include "base/error.h"

namespace omrel {

// "native messaging frame is larger than 1 MiB"; returned wrapped with the
// size, recognise it with Error::is.
extern const Error& errFrameTooLarge;
// A frame whose payload could not be held (memory ran out): its bytes were
// read and discarded, so the stream is at the next frame and reading may go on.
extern const Error& errFrameDropped;

// Reads one frame and returns its payload. The end of input before the first
// header byte is errEOF; the end inside a header or payload is
// errUnexpectedEOF; an announced length above maxFrameBytes fails with
// errFrameTooLarge without reading any payload byte; other read errors are
// returned unchanged.
Result<std::string> readFrame(ByteReader& r);

// Writes payload as one frame with a single write call: header and payload
// together. A payload above maxFrameBytes fails with errFrameTooLarge and
// writes nothing.
Error writeFrame(ByteWriter& w, std::string_view payload);

// The room writeFramedBuffer expects in front of the payload.
inline constexpr size_t frameHeaderBytes = 4;

// The header's coding, in this one place: the payload length as
// frameHeaderBytes bytes, least significant first.
inline void putFrameLength(uint32_t length, char* header) {
  for (size_t i = 0; i < frameHeaderBytes; ++i)
    header[i] = static_cast<char>((length >> (8 * i)) & 0xff);
}
inline uint32_t frameLength(const char* header) {
  uint32_t length = 0;
  for (size_t i = frameHeaderBytes; i-- > 0;)
    length = length << 8 | static_cast<unsigned char>(header[i]);
  return length;
}

// A frame of payload, header and payload together, whatever its size. For
// tests only (they also write frames the bridge must refuse).
inline std::string frameOf(std::string_view payload) {
  std::string frame(frameHeaderBytes, '\0');
  putFrameLength(static_cast<uint32_t>(payload.size()), frame.data());
  return frame.append(payload);
}

// Like writeFrame for a payload encoded straight into its frame buffer: buf
// holds frameHeaderBytes bytes of room followed by the payload. The header is
// filled in and the whole buffer goes out with a single write call; nothing
// is copied.
Error writeFramedBuffer(ByteWriter& w, std::span<char> buf);

}  // namespace omrel
