#include "ws_handshake_server.h"

#include <gtest/gtest.h>

#include <string>

#include "bridge_request_test.h"
#include "websocket/handshake.h"

namespace omrel::devkit {
namespace {

using testing::kBridgeRequest;

// kBridgeRequest with the line that starts with start replaced by with
// (removed when with is empty).
std::string requestWith(const std::string& start, const std::string& with) {
  std::string r = kBridgeRequest;
  size_t at = r.find(start);
  size_t end = r.find("\r\n", at) + 2;
  return r.replace(at, end - at, with);
}

// kBridgeRequest with lines added after its header lines.
std::string requestAdding(const std::string& lines) {
  std::string r = kBridgeRequest;
  return r.insert(r.size() - 2, lines);
}

TEST(HandshakeServerTest, AcceptsTheBridgesRequestAndKeepsWhatFollows) {
  const std::string frame = "\x81\x85\x01\x02\x03\x04hello";
  HandshakeRead r = readHandshakeRequest(kBridgeRequest + frame, "/ws/control");
  ASSERT_EQ(r.status, HandshakeRead::Status::request) << r.refusal.text();
  EXPECT_EQ(r.consumed, kBridgeRequest.size());
  EXPECT_EQ(r.request.target, "/ws/control");
  EXPECT_EQ(r.request.host, "127.0.0.1:9700");
  EXPECT_EQ(r.request.key, "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(r.request.userAgent, "omrel-bridge/0.1.0");
  EXPECT_EQ(r.request.protocols, "");
  EXPECT_EQ(r.request.extensions, "");
}

TEST(HandshakeServerTest, NeedsMoreForEveryPrefixOfAValidRequest) {
  for (size_t n = 0; n < kBridgeRequest.size(); ++n) {
    HandshakeRead r = readHandshakeRequest(kBridgeRequest.substr(0, n), "/ws/control");
    EXPECT_EQ(r.status, HandshakeRead::Status::needMore) << n << ": " << r.refusal.text();
  }
}

TEST(HandshakeServerTest, AcceptsWhatRfc6455AllowsClientsToVary) {
  const std::string cases[] = {
      requestWith("Upgrade:", "upgrade: WebSocket\r\n"),
      requestWith("Connection:", "connection: keep-alive, UPGRADE\r\n"),
      requestWith("Sec-WebSocket-Key:", "sec-websocket-key:dGhlIHNhbXBsZSBub25jZQ==  \r\n"),
      requestWith("User-Agent:", ""),
      requestAdding("Origin: http://example.test\r\nContent-Length: 0\r\n"),
      requestWith("GET /ws/control ", "GET /ws/control?x=1 HTTP/1.1\r\n"),
      requestWith("GET /ws/control ", "GET /ws/control HTTP/1.2\r\n"),
  };
  for (const std::string& req : cases) {
    HandshakeRead r = readHandshakeRequest(req, "/ws/control");
    EXPECT_EQ(r.status, HandshakeRead::Status::request) << req << r.refusal.text();
  }
}

TEST(HandshakeServerTest, RefusesEachFaultWithItsReasonAndStatus) {
  struct Case {
    std::string request;
    const Error& reason;
    int status;
  } cases[] = {
      {requestWith("GET ", "POST /ws/control HTTP/1.1\r\n"), errMethodNotGet, 405},
      {requestWith("GET ", "GET /ws/control HTTP/1.0\r\n"), errOldHttpVersion, 400},
      {requestWith("GET ", "GET /ws/control HTTP/1.1 extra\r\n"), errBadRequestLine, 400},
      {requestWith("GET ", "GET  /ws/control HTTP/1.1\r\n"), errBadRequestLine, 400},
      {requestWith("GET ", "GET /ws/control HTTX/1.1\r\n"), errBadRequestLine, 400},
      {requestWith("GET ", "GET /ws/other HTTP/1.1\r\n"), errPathNotFound, 404},
      {requestWith("GET ", "GET /ws/control/ HTTP/1.1\r\n"), errPathNotFound, 404},
      {requestWith("Host:", ""), errNoHost, 400},
      {requestWith("Host:", "Host: a\r\nHost: b\r\n"), errNoHost, 400},
      {requestWith("Upgrade:", ""), errNotUpgrade, 400},
      {requestWith("Upgrade:", "Upgrade: h2c\r\n"), errNotUpgrade, 400},
      {requestWith("Connection:", "Connection: close\r\n"), errNotUpgrade, 400},
      {requestWith("Sec-WebSocket-Version:", ""), errUnsupportedVersion, 426},
      {requestWith("Sec-WebSocket-Version:", "Sec-WebSocket-Version: 8\r\n"), errUnsupportedVersion,
       426},
      {requestWith("Sec-WebSocket-Key:", ""), errBadKey, 400},
      {requestWith("Sec-WebSocket-Key:", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ\r\n"),
       errBadKey, 400},
      {requestWith("Sec-WebSocket-Key:", "Sec-WebSocket-Key: aGVsbG8=\r\n"), errBadKey, 400},
      {requestWith("Sec-WebSocket-Key:",
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
       errBadKey, 400},
      {requestAdding("Content-Length: 5\r\n"), errHasBody, 400},
      {requestAdding("Transfer-Encoding: chunked\r\n"), errHasBody, 400},
      {requestWith("User-Agent:", "User-Agent: a\r\n  folded\r\n"), errBadHeaderLine, 400},
      {requestWith("User-Agent:", "no colon here\r\n"), errBadHeaderLine, 400},
      {requestWith("User-Agent:", "Bad Name: x\r\n"), errBadHeaderLine, 400},
      {requestWith("User-Agent:", "User-Agent: a\nb\r\n"), errBadHeaderLine, 400},
  };
  for (const Case& c : cases) {
    HandshakeRead r = readHandshakeRequest(c.request, "/ws/control");
    ASSERT_EQ(r.status, HandshakeRead::Status::refused) << c.request;
    EXPECT_EQ(r.refusal, c.reason) << c.request << "got: " << r.refusal.text();
    EXPECT_EQ(r.httpStatus, c.status) << c.request;
  }
}

TEST(HandshakeServerTest, RefusesGarbageWithoutWaitingForTheRest) {
  // What random bytes or another protocol look like: refused at once, not
  // after the handshake time-out.
  const std::string cases[] = {
      std::string("\x16\x03\x01\x02\x00", 5),  // a TLS client hello
      "\x81\x85",                              // a WebSocket frame
      "GE\x01",
      "GET /ws/control HTTP/1.1 x\r\n",
  };
  for (const std::string& bytes : cases) {
    HandshakeRead r = readHandshakeRequest(bytes, "/ws/control");
    EXPECT_EQ(r.status, HandshakeRead::Status::refused) << bytes;
    EXPECT_EQ(r.refusal, errBadRequestLine) << bytes;
  }
}

TEST(HandshakeServerTest, BoundsTheRequestHead) {
  std::string endless = "GET /ws/control HTTP/1.1\r\nX-Pad: " + std::string(maxHandshakeBytes, 'a');
  HandshakeRead r = readHandshakeRequest(endless, "/ws/control");
  ASSERT_EQ(r.status, HandshakeRead::Status::refused);
  EXPECT_EQ(r.refusal, errHandshakeTooLarge);
  EXPECT_EQ(r.httpStatus, 431);

  // A complete head one byte over the bound is refused too; at the bound it
  // is accepted.
  std::string base = requestWith("User-Agent:", "User-Agent: \r\n");
  std::string atLimit = requestWith(
      "User-Agent:", "User-Agent: " + std::string(maxHandshakeBytes - base.size(), 'u') + "\r\n");
  ASSERT_EQ(atLimit.size(), maxHandshakeBytes);
  EXPECT_EQ(readHandshakeRequest(atLimit, "/ws/control").status, HandshakeRead::Status::request);
  std::string over =
      requestWith("User-Agent:",
                  "User-Agent: " + std::string(maxHandshakeBytes - base.size() + 1, 'u') + "\r\n");
  EXPECT_EQ(readHandshakeRequest(over, "/ws/control").refusal, errHandshakeTooLarge);
}

TEST(HandshakeServerTest, AnswersWithTheRfc6455AcceptValue) {
  EXPECT_EQ(ws::acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(switchingProtocolsResponse("dGhlIHNhbXBsZSBub25jZQ=="),
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "\r\n");
}

TEST(HandshakeServerTest, RefusalResponsesAreCompleteHttp) {
  EXPECT_EQ(refusalResponse(426, errUnsupportedVersion),
            "HTTP/1.1 426 Upgrade Required\r\n"
            "Connection: close\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 32\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "\r\n"
            "Sec-WebSocket-Version is not 13\n");
  std::string notFound = refusalResponse(404, errPathNotFound);
  EXPECT_EQ(notFound.substr(0, notFound.find("\r\n")), "HTTP/1.1 404 Not Found");
  EXPECT_NE(notFound.find("Content-Length: " + std::to_string(errPathNotFound.text().size() + 1) +
                          "\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace omrel::devkit
