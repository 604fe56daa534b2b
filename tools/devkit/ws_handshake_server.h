// The server side of the WebSocket opening handshake (RFC 6455, section 4.2):
// a byte-level reader of the client's HTTP request that never touches a
// socket, and the responses a server sends.
//
// readHandshakeRequest examines the bytes a server has buffered so far and
// says one of three things: it needs more bytes, here is a valid upgrade
// request (and how many bytes it took; what follows belongs to the WebSocket
// stream), or the request is refused, with a named reason and the HTTP status
// to answer with. The request head is bounded by maxHandshakeBytes, so a
// client cannot make a server buffer without limit. Pure functions, callable
// from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace omrel::devkit {

// The largest request head (request line, header lines and the empty line).
inline constexpr size_t maxHandshakeBytes = 8192;

// Reasons for refusing a request, each answered with the HTTP status noted.
extern const Error& errHandshakeTooLarge;  // 431: no end of the head within the bound
extern const Error& errBadRequestLine;     // 400: not "METHOD TARGET HTTP/x.y"
extern const Error& errMethodNotGet;       // 405
extern const Error& errOldHttpVersion;     // 400: below HTTP/1.1
extern const Error& errPathNotFound;       // 404: not the served path
extern const Error& errBadHeaderLine;      // 400: no colon, bad name, folded line, bare CR/LF
extern const Error& errNoHost;             // 400
extern const Error&
    errNotUpgrade;              // 400: Upgrade without "websocket" or Connection without "upgrade"
extern const Error& errBadKey;  // 400: Sec-WebSocket-Key missing, repeated or not 16 bytes
extern const Error& errUnsupportedVersion;  // 426: Sec-WebSocket-Version missing or not 13
extern const Error& errHasBody;             // 400: a GET with a body

struct HandshakeRequest {
  std::string target;  // the request target, "/ws/control"
  std::string host;
  std::string key;         // Sec-WebSocket-Key as sent
  std::string userAgent;   // empty when absent
  std::string protocols;   // Sec-WebSocket-Protocol, empty when absent
  std::string extensions;  // Sec-WebSocket-Extensions, empty when absent
};

struct HandshakeRead {
  enum class Status { needMore, request, refused };
  Status status = Status::needMore;
  HandshakeRequest request;  // Status::request
  size_t consumed = 0;       // Status::request: bytes of the head
  Error refusal;             // Status::refused: one of the errors above
  int httpStatus = 0;        // Status::refused
};

// Examines bytes, the start of a connection, for a complete upgrade request
// for path.
HandshakeRead readHandshakeRequest(std::string_view bytes, std::string_view path);

// The 101 response that completes the handshake for key (its
// Sec-WebSocket-Accept is ws::acceptKey, the client's own computation).
std::string switchingProtocolsResponse(std::string_view key);

// A complete HTTP response refusing the upgrade: the status line, a short
// text body naming the reason, and "Connection: close" (426 also names the
// supported version).
std::string refusalResponse(int httpStatus, const Error& reason);

}  // namespace omrel::devkit
