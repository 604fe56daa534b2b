// The client side of the WebSocket opening handshake (RFC 6455, section 4.1)
// as byte-level pieces that never touch a socket: the request, a reader for
// the HTTP response head that tells "need more bytes" from a complete head
// from a malformed one, and the acceptance check. The connection
// (websocket.h) drives them over TCP. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace omrel::ws {

// Any response that is readable HTTP but not an acceptable 101.
extern const Error& errBadHandshake;  // "websocket: bad handshake"

// The response head may not exceed this, so a hostile server cannot make the
// client buffer without limit.
inline constexpr size_t maxResponseHead = 64 * 1024;

// A fresh Sec-WebSocket-Key: 16 bytes from the OS random source, base64.
std::string newHandshakeKey();

// The Sec-WebSocket-Accept value the server must answer key with.
std::string acceptKey(std::string_view key);

// The request: "GET path HTTP/1.1", then exactly Host, User-Agent,
// Connection, Sec-WebSocket-Key, Sec-WebSocket-Version and Upgrade, and the
// empty line. Fails for a host that would break the request line.
[[nodiscard]] Result<std::string> handshakeRequest(std::string_view host, std::string_view path,
                                                   std::string_view key);

struct HttpResponse {
  int status = 0;
  // In the order received; names as sent (compare without regard to case).
  std::vector<std::pair<std::string, std::string>> headers;
};

struct ResponseParse {
  enum class Status { needMore, done, malformed };
  Status status = Status::needMore;
  HttpResponse response;  // for done
  size_t consumed = 0;    // for done: bytes of the head; what follows belongs to the stream
  Error err;              // for malformed: the HTTP reader's error
};

// Reads a response head as it arrives: each step is given every byte
// received so far (the bytes of the step before and more) and looks only at
// the new ones, so a head that comes a byte at a time costs no more than one
// that comes whole. A malformed line is reported once the whole head is in,
// as parseResponseHead does. One parser per response.
class ResponseHeadParser {
 public:
  ResponseParse step(std::string_view received);

 private:
  size_t lineStart_ = 0;  // where the line not yet complete begins
  size_t scanned_ = 0;    // bytes looked at for the end of a line
  bool statusSeen_ = false;
  HttpResponse response_;
  Error err_;  // the first malformed line's
};

// Examines the bytes received so far for a complete response head.
ResponseParse parseResponseHead(std::string_view bytes);

// Accepts r only when it is a 101 with Upgrade naming "websocket", Connection
// naming "upgrade" (tokens without regard to ASCII case), the exact
// Sec-WebSocket-Accept for key, and no extension or subprotocol (the client
// offers none). Otherwise errBadHandshake.
[[nodiscard]] Error checkHandshake(const HttpResponse& r, std::string_view key);

}  // namespace omrel::ws
