// The reader of the server's handshake response over arbitrary bytes, fed as
// a connection receives them: growing prefixes of the input. Properties:
// - a head once complete stays the same head (same size, status and
//   headers) however many more bytes arrive, and what follows it is left to
//   the WebSocket stream (consumed never exceeds what was given);
// - a malformed head stays malformed as more bytes arrive;
// - the reader never asks for more bytes once maxResponseHead bytes have
//   arrived without a complete head (a server cannot make the client buffer
//   without limit); the first input byte can make the input that long;
// - the parser that reads the head as it arrives (one step per prefix)
//   settles at the same prefix, on the same result, as the head read whole;
// - checkHandshake accepts only a 101 carrying the accept value of the key.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "check.h"
#include "websocket/handshake.h"

namespace {

using namespace omrel;
using ws::ResponseParse;

// The RFC 6455 sample key and its accept value, so that inputs can carry a
// matching Sec-WebSocket-Accept.
constexpr std::string_view sampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view sampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

bool sameResponse(const ResponseParse& a, const ResponseParse& b) {
  return a.status == b.status && a.consumed == b.consumed &&
         a.response.status == b.response.status && a.response.headers == b.response.headers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 0x80) {
    // Grow the head past the limit with header lines after the first line.
    const size_t nl = input.find('\n');
    const size_t at = nl == std::string::npos ? input.size() : nl + 1;
    std::string filler;
    while (filler.size() <= ws::maxResponseHead) filler += "X-Filler: 0123456789abcdef\r\n";
    input.insert(at, filler);
  }

  ResponseParse settled;
  bool haveSettled = false;
  ws::ResponseHeadParser incremental;
  bool incrementalSettled = false;
  // Every step bytes at first, then doubling: enough to see the head appear
  // and stay put without a quadratic cost on long inputs (each prefix is
  // also parsed from its start).
  for (size_t n = 0;; n = std::min(n < 1024 ? n + step : 2 * n, input.size())) {
    const std::string_view prefix(input.data(), n);
    ResponseParse r = ws::parseResponseHead(prefix);
    if (!incrementalSettled) {
      const ResponseParse i = incremental.step(prefix);
      FUZZ_CHECK(i.status == r.status);
      FUZZ_CHECK(sameResponse(i, r) && i.err.text() == r.err.text());
      incrementalSettled = i.status != ResponseParse::Status::needMore;
    }
    if (haveSettled) {
      FUZZ_CHECK(sameResponse(r, settled) || (settled.status == ResponseParse::Status::malformed &&
                                              r.status == ResponseParse::Status::malformed));
    } else if (r.status != ResponseParse::Status::needMore) {
      settled = std::move(r);
      haveSettled = true;
    } else {
      FUZZ_CHECK(n <= ws::maxResponseHead);
    }
    if (haveSettled && settled.status == ResponseParse::Status::done) {
      FUZZ_CHECK(settled.consumed <= n && settled.consumed <= ws::maxResponseHead);
    }
    if (haveSettled && settled.status == ResponseParse::Status::malformed) {
      FUZZ_CHECK(!settled.err.ok());
    }
    if (n == input.size()) break;
  }
  if (!haveSettled || settled.status != ResponseParse::Status::done) return 0;

  const Error err = ws::checkHandshake(settled.response, sampleKey);
  FUZZ_CHECK(err.ok() || err.is(ws::errBadHandshake));
  if (err.ok()) {
    FUZZ_CHECK(settled.response.status == 101);
    bool accepted = false;
    for (const auto& [name, value] : settled.response.headers) {
      if (ascii::equalFold(name, "Sec-WebSocket-Accept")) {
        accepted = value == sampleAccept;
        break;
      }
    }
    FUZZ_CHECK(accepted);
  }
  return 0;
}
