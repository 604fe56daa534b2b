#include "extension/frame.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <span>

namespace omrel {
namespace {

constexpr size_t kFirstStep = 64 * 1024;

}  // namespace

const Error& errFrameTooLarge =
    Error::keep(Error::make("native messaging frame is larger than 1 MiB"));
const Error& errFrameDropped =
    Error::keep(Error::make("native messaging frame dropped: out of memory"));

namespace {

// Reads and discards n bytes, through a small buffer of the stack.
Error skip(ByteReader& r, size_t n) {
  std::array<char, 4096> sink;
  while (n > 0) {
    const size_t step = std::min(n, sink.size());
    if (Error err = readFull(r, std::span<char>(sink.data(), step))) return err;
    n -= step;
  }
  return {};
}

}  // namespace

Result<std::string> readFrame(ByteReader& r) {
  std::array<char, frameHeaderBytes> header;
  if (Error err = readFull(r, header)) return {{}, err};
  const uint32_t length = frameLength(header.data());
  // Refused before allocating: the payload stays unread in the stream.
  if (length > maxFrameBytes) {
    return {{},
            Error::wrap("", errFrameTooLarge, " (" + std::to_string(length) + " bytes announced)")};
  }
  // The payload grows as its bytes arrive, in steps that double from 64 KiB,
  // so a frame announced large but cut short or never sent holds at most
  // 64 KiB or twice what came; a whole 1 MiB frame costs four extra copies.
  std::string payload;
  size_t have = 0;
  while (have < length) {
    const size_t step = std::min<size_t>(length - have, std::max(have, kFirstStep));
    try {
      payload.resize(have + step);
    } catch (const std::bad_alloc&) {
      // Give the memory back and step over the rest of the frame.
      payload = std::string();
      if (Error err = skip(r, length - have)) return {{}, err.is(errEOF) ? errUnexpectedEOF : err};
      return {{}, errFrameDropped};
    }
    if (Error err = readFull(r, std::span<char>(payload.data() + have, step))) {
      // An end of input inside a frame is never a clean end.
      return {{}, err.is(errEOF) ? errUnexpectedEOF : err};
    }
    have += step;
  }
  return {std::move(payload), {}};
}

Error writeFrame(ByteWriter& w, std::string_view payload) {
  if (payload.size() > maxFrameBytes) {
    return Error::wrap("", errFrameTooLarge, " (" + std::to_string(payload.size()) + " bytes)");
  }
  std::string frame(frameHeaderBytes, '\0');
  frame.reserve(frameHeaderBytes + payload.size());
  putFrameLength(static_cast<uint32_t>(payload.size()), frame.data());
  frame.append(payload);
  return w.write(frame);
}

Error writeFramedBuffer(ByteWriter& w, std::span<char> buf) {
  const size_t size = buf.size() - frameHeaderBytes;
  if (size > maxFrameBytes) {
    return Error::wrap("", errFrameTooLarge, " (" + std::to_string(size) + " bytes)");
  }
  putFrameLength(static_cast<uint32_t>(size), buf.data());
  return w.write(std::string_view(buf.data(), buf.size()));
}

}  // namespace omrel
