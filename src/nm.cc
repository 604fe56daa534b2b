#include "nm.h"

#include <array>
#include <cstdint>

namespace omrel {

const Error errFrameTooLarge = Error::make("native messaging frame is larger than 1 MiB");

Result<std::string> readFrame(ByteReader& r) {
  std::array<char, 4> header;
  if (Error err = readFull(r, header)) return {{}, err};
  const uint32_t length = static_cast<uint32_t>(static_cast<unsigned char>(header[0])) |
                          static_cast<uint32_t>(static_cast<unsigned char>(header[1])) << 8 |
                          static_cast<uint32_t>(static_cast<unsigned char>(header[2])) << 16 |
                          static_cast<uint32_t>(static_cast<unsigned char>(header[3])) << 24;
  // Refused before allocating: the payload stays unread in the stream.
  if (length > maxFrameBytes) {
    return {{}, Error::wrap("", errFrameTooLarge, " (" + std::to_string(length) + " bytes announced)")};
  }
  std::string payload(length, '\0');
  if (Error err = readFull(r, payload)) {
    // An end of input inside a frame is never a clean end.
    return {{}, err.is(errEOF) ? errUnexpectedEOF : err};
  }
  return {std::move(payload), {}};
}

Error writeFrame(ByteWriter& w, std::string_view payload) {
  if (payload.size() > maxFrameBytes) {
    return Error::wrap("", errFrameTooLarge, " (" + std::to_string(payload.size()) + " bytes)");
  }
  const auto length = static_cast<uint32_t>(payload.size());
  std::string frame;
  frame.reserve(4 + payload.size());
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>((length >> shift) & 0xff));
  frame.append(payload);
  return w.write(frame);
}

Error writeFramedBuffer(ByteWriter& w, std::string& buf) {
  const size_t size = buf.size() - frameHeaderBytes;
  if (size > maxFrameBytes) {
    return Error::wrap("", errFrameTooLarge, " (" + std::to_string(size) + " bytes)");
  }
  const auto length = static_cast<uint32_t>(size);
  for (size_t i = 0; i < frameHeaderBytes; ++i) buf[i] = static_cast<char>((length >> (8 * i)) & 0xff);
  return w.write(buf);
}

}  // namespace omrel
