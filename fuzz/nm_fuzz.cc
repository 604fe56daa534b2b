// Native-messaging frames and the input pump over arbitrary input streams.
// The first input bytes choose how the stream hands out its bytes (chunk
// size), whether it fails part way, whether the pump runs too and when the
// consumer cancels it.
// Properties:
// - readFrame agrees with an independent decoder of the same bytes: each
//   frame's exact payload; end of input before a header is errEOF, inside a
//   frame errUnexpectedEOF; an announced length above 1 MiB is
//   errFrameTooLarge with nothing of the payload read; an injected stream
//   error comes back as it is;
// - the pump hands on exactly the frames readFrame gives, in order, then at
//   most one error record, then a closed channel; cancelled, it hands on a
//   prefix of them and closes;
// - every payload read writes back with writeFrame as one write of header
//   and payload.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "extension/frame.h"
#include "extension/pump.h"
#include "testing/memstream.h"

namespace {

using namespace omrel;

const Error errInjected = Error::make("injected read error");

struct Expected {
  std::vector<std::string> frames;
  Error end;  // errEOF, errUnexpectedEOF, errFrameTooLarge or errInjected
};

uint32_t le32(std::string_view b) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[3])) << 24;
}

// Decodes the stream of which only the first `avail` bytes can be read;
// `injected` tells whether the stream then fails rather than ends.
Expected decode(std::string_view stream, bool injected) {
  Expected e;
  const Error endOfData = injected ? errInjected : Error();
  for (;;) {
    if (stream.empty()) {
      e.end = injected ? errInjected : errEOF;
      return e;
    }
    if (stream.size() < 4) {
      e.end = injected ? errInjected : errUnexpectedEOF;
      return e;
    }
    const uint32_t n = le32(stream);
    if (n > maxFrameBytes) {
      e.end = errFrameTooLarge;
      return e;
    }
    if (stream.size() - 4 < n) {
      e.end = injected ? errInjected : errUnexpectedEOF;
      return e;
    }
    e.frames.emplace_back(stream.substr(4, n));
    stream.remove_prefix(4 + n);
  }
}

bool sameEnd(const Error& got, const Error& want) {
  if (want == errEOF) return got.is(errEOF) && !got.is(errUnexpectedEOF);
  return got.is(want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t chunk = 1 + data[0] % 32;
  const bool inject = data[1] & 1;
  const size_t cancelAfter = data[1] >> 1;  // records; 127 = never
  std::string_view stream(reinterpret_cast<const char*>(data) + 3, size - 3);
  // An injected failure after a chosen share of the bytes.
  const size_t failAt = inject ? stream.size() * data[2] / 255 : stream.size();
  const Expected want = decode(stream.substr(0, failAt), inject);

  // readFrame, frame by frame.
  {
    MemReader r{std::string(stream), chunk};
    if (inject) r.failAt(failAt, errInjected);
    for (size_t i = 0;; i++) {
      Result<std::string> f = readFrame(r);
      if (f.err) {
        FUZZ_CHECK(i == want.frames.size());
        FUZZ_CHECK(sameEnd(f.err, want.end));
        FUZZ_CHECK(f.value.empty());
        if (want.end == errFrameTooLarge) {
          // Only the header was taken from the stream.
          size_t at = 0;
          for (const auto& p : want.frames) at += 4 + p.size();
          FUZZ_CHECK(r.consumed() == at + 4);
        }
        break;
      }
      FUZZ_CHECK(i < want.frames.size() && f.value == want.frames[i]);
      MemWriter w;
      FUZZ_CHECK(writeFrame(w, f.value).ok());
      FUZZ_CHECK(w.writes().size() == 1);
      FUZZ_CHECK(w.writes()[0].size() == 4 + f.value.size());
      FUZZ_CHECK(le32(w.writes()[0]) == f.value.size());
      FUZZ_CHECK(std::string_view(w.writes()[0]).substr(4) == f.value);
    }
  }

  // The pump over the same stream, for about one input in a thousand of those
  // with at most 32 frames: it costs a thread (a few milliseconds under the
  // sanitizers) and a hand-over between threads per frame, and its logic does
  // not depend on the bytes.
  if ((data[0] & 0xe0) == 0 && size % 128 == 0 && want.frames.size() <= 32) {
    MemReader r{std::string(stream), chunk};
    if (inject) r.failAt(failAt, errInjected);
    std::stop_source cancel;
    auto frames = pumpFrames(cancel.get_token(), r);
    size_t got = 0;
    bool sawError = false;
    for (;;) {
      if (got == cancelAfter) cancel.request_stop();
      std::optional<inFrame> rec = frames->recv();
      if (!rec) break;
      FUZZ_CHECK(!sawError);  // nothing after the error record
      if (rec->err) {
        FUZZ_CHECK(got == want.frames.size());
        FUZZ_CHECK(sameEnd(rec->err, want.end));
        FUZZ_CHECK(rec->raw.empty());
        sawError = true;
        continue;
      }
      FUZZ_CHECK(got < want.frames.size() && rec->raw == want.frames[got]);
      got++;
    }
    if (!cancel.stop_requested()) FUZZ_CHECK(sawError && got == want.frames.size());
  }
  return 0;
}
