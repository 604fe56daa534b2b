/*
 * Tests the handshake pieces without a socket: the exact request bytes, key freshness and the
 * accept value, then responses run through parseResponseHead and checkHandshake. Accepted
 * variations, refusals that must be errBadHandshake, and unreadable HTTP that must carry the
 * reader's own text form three groups. The last tests cover needMore until the empty line, the
 * size bound, and ResponseHeadParser fed a byte at a time.
 */
#include "websocket/handshake.h"

#include <gtest/gtest.h>

#include <set>

#include "websocket/base64.h"

namespace omrel::ws {
namespace {

// The expected text fixes both header order and the CRLF after each line; the User-Agent value is
// joined from the OMREL_VERSION macro by literal concatenation.
TEST(HandshakeRequestTest, IsExactlyTheSixHeadersInOrder) {
  auto [req, err] = handshakeRequest("127.0.0.1:9700", "/ws/control", "dGhlIHNhbXBsZSBub25jZQ==");
  ASSERT_FALSE(err);
  EXPECT_EQ(req,
            "GET /ws/control HTTP/1.1\r\n"
            "Host: 127.0.0.1:9700\r\n"
            "User-Agent: omrel-bridge/" OMREL_VERSION
            "\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Upgrade: websocket\r\n"
            "\r\n");
}

TEST(HandshakeRequestTest, RefusesAHostThatWouldBreakTheRequest) {
  // Each non-empty host holds a CR/LF, a space or a tab, any of which could end the request line
  // or add a header of its own.
  for (const char* host : {"localhost:9700\r\nX-Injected: 1", "local host:1", "a\tb:1", ""}) {
    if (*host == '\0') {
      EXPECT_FALSE(handshakeRequest(host, "/ws/control", "k").err);  // empty is legal HTTP
      continue;
    }
    EXPECT_TRUE(handshakeRequest(host, "/ws/control", "k").err) << host;
  }
}

// Sixteen bytes fill five 3-byte base64 groups and one padded group, so 6 × 4 = 24 characters; the
// set ending with 50 entries shows no key repeated within the run.
TEST(HandshakeKeyTest, IsSixteenFreshRandomBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; i++) {
    const std::string key = newHandshakeKey();
    EXPECT_EQ(key.size(), 24u);
    auto [raw, err] = base64Decode(key);
    EXPECT_FALSE(err);
    EXPECT_EQ(raw.size(), 16u);
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(HandshakeKeyTest, AcceptValueFollowsRfc6455) {
  // kKey and kAccept below reuse this pair, so every response test holds only while acceptKey maps
  // one to the other.
  EXPECT_EQ(acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

const char kKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
const char kAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// The header lines passed in must each already end in CRLF; the final CRLF is the empty line that
// ends the head.
std::string response(std::string_view statusLine, std::string_view headers) {
  return std::string(statusLine) + "\r\n" + std::string(headers) + "\r\n";
}

const std::string kGood =
    std::string("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ") + kAccept +
    "\r\n";

// A parse that does not reach done becomes an error other than errBadHandshake, so a refusal test
// cannot pass merely because the head was unreadable or incomplete.
Error check(std::string_view text) {
  ResponseParse p = parseResponseHead(text);
  if (p.status != ResponseParse::Status::done)
    return Error::make("head not parsed: " + p.err.text());
  return checkHandshake(p.response, kKey);
}

TEST(HandshakeResponseTest, AcceptsCaseAndSpacingVariations) {
  const std::string accept = std::string("Sec-WebSocket-Accept: ") + kAccept + "\r\n";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"canonical", response("HTTP/1.1 101 Switching Protocols", kGood)},
      {"token case", response("HTTP/1.1 101 Switching Protocols",
                              "Upgrade: WebSocket\r\nConnection: UPGRADE\r\n" + accept)},
      {"header name case",
       response("HTTP/1.1 101 OK", std::string("upgrade: websocket\r\nCONNECTION: upgrade\r\n"
                                               "sec-websocket-accept: ") +
                                       kAccept + "\r\n")},
      {"token lists",
       response("HTTP/1.1 101 x",
                "Upgrade: foo, websocket\r\nConnection: keep-alive,\tUpgrade\r\n" + accept)},
      {"tokens over repeated headers",
       response(
           "HTTP/1.1 101 x",
           "Upgrade: h2c\r\nUpgrade: websocket\r\nConnection: close\r\nConnection: upgrade\r\n" +
               accept)},
      {"spaces around values",
       response("HTTP/1.1 101 x", std::string("Upgrade:   websocket  \r\nConnection:upgrade\r\n"
                                              "Sec-WebSocket-Accept: \t") +
                                      kAccept + " \r\n")},
      {"bare line feeds",
       std::string("HTTP/1.1 101 Switching Protocols\nUpgrade: websocket\nConnection: Upgrade\n"
                   "Sec-WebSocket-Accept: ") +
           kAccept + "\n\n"},
      {"no reason phrase", response("HTTP/1.1 101", kGood)},
      {"HTTP/1.0", response("HTTP/1.0 101 Switching Protocols", kGood)},
      {"other headers", response("HTTP/1.1 101 x", kGood + "Server: test\r\nX-Empty:\r\n")},
      {"empty extension and protocol headers",
       response("HTTP/1.1 101 x",
                kGood + "Sec-WebSocket-Extensions: \r\nSec-WebSocket-Protocol:\r\n")},
  };
  // gtest evaluates the streamed message, and so the second check call, only when the expectation
  // fails.
  for (const Case& c : cases) EXPECT_FALSE(check(c.text)) << c.name << ": " << check(c.text).text();
}

// Each case is readable HTTP, so the refusal must be errBadHandshake itself. The accept value is
// compared exactly, and a wrong first Sec-WebSocket-Accept is refused though a right one follows,
// unlike Upgrade and Connection, whose tokens are gathered over repeated headers.
TEST(HandshakeResponseTest, RefusesAnythingButAnAcceptable101) {
  const std::string up = "Upgrade: websocket\r\n", conn = "Connection: Upgrade\r\n";
  const std::string accept = std::string("Sec-WebSocket-Accept: ") + kAccept + "\r\n";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"200", response("HTTP/1.1 200 OK", kGood)},
      {"100", response("HTTP/1.1 100 Continue", kGood)},
      {"400", response("HTTP/1.1 400 Bad Request", "Content-Length: 0\r\n")},
      {"no Upgrade", response("HTTP/1.1 101 x", conn + accept)},
      {"Upgrade of another protocol",
       response("HTTP/1.1 101 x", "Upgrade: h2c\r\n" + conn + accept)},
      {"Upgrade token only as part",
       response("HTTP/1.1 101 x", "Upgrade: websockets\r\n" + conn + accept)},
      {"no Connection", response("HTTP/1.1 101 x", up + accept)},
      {"Connection without upgrade",
       response("HTTP/1.1 101 x", up + "Connection: keep-alive\r\n" + accept)},
      {"no accept", response("HTTP/1.1 101 x", up + conn)},
      {"wrong accept",
       response("HTTP/1.1 101 x",
                up + conn + "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n")},
      {"accept in other case",
       response("HTTP/1.1 101 x",
                up + conn + "Sec-WebSocket-Accept: S3PPLMBITXAQ9KYGZZHZRBK+XOO=\r\n")},
      {"accept of another key",
       response("HTTP/1.1 101 x", up + conn + "Sec-WebSocket-Accept: " +
                                      acceptKey("AAAAAAAAAAAAAAAAAAAAAA==") + "\r\n")},
      {"first accept wrong",
       response("HTTP/1.1 101 x", up + conn + "Sec-WebSocket-Accept: x\r\n" + accept)},
      {"extension not offered",
       response("HTTP/1.1 101 x", kGood + "Sec-WebSocket-Extensions: permessage-deflate\r\n")},
      {"subprotocol not offered",
       response("HTTP/1.1 101 x", kGood + "sec-websocket-protocol: chat\r\n")},
  };
  for (const Case& c : cases) {
    Error err = check(c.text);
    EXPECT_EQ(err, errBadHandshake) << c.name << ": " << err.text();
  }
  EXPECT_EQ(errBadHandshake.text(), "websocket: bad handshake");
}

// These never reach checkHandshake: the status must be malformed with the reader's exact message,
// where a control byte is shown escaped and a folded continuation line is refused as a line of its
// own.
TEST(HandshakeResponseTest, UnreadableHttpIsTheReadersError) {
  struct Case {
    const char* name;
    std::string text;
    const char* err;
  } cases[] = {
      {"no space in the status line", "garbage\r\n\r\n", "malformed HTTP response \"garbage\""},
      {"empty status line", "\r\n\r\n", "malformed HTTP response \"\""},
      {"bad version", "HTTP/1.x 101 x\r\n\r\n", "malformed HTTP version \"HTTP/1.x\""},
      {"not HTTP", "SSH-2.0 101\r\n\r\n", "malformed HTTP version \"SSH-2.0\""},
      {"short status code", "HTTP/1.1 11 x\r\n\r\n", "malformed HTTP status code \"11\""},
      {"letters in status code", "HTTP/1.1 1O1 x\r\n\r\n", "malformed HTTP status code \"1O1\""},
      {"header without colon", "HTTP/1.1 101 x\r\nUpgrade websocket\r\n\r\n",
       "malformed MIME header line: \"Upgrade websocket\""},
      {"space in header name", "HTTP/1.1 101 x\r\nUpgrade : websocket\r\n\r\n",
       "malformed MIME header line: \"Upgrade : websocket\""},
      {"folded header", "HTTP/1.1 101 x\r\nUpgrade: web\r\n socket\r\n\r\n",
       "malformed MIME header line: \" socket\""},
      {"control byte in value", "HTTP/1.1 101 x\r\nUpgrade: web\x01socket\r\n\r\n",
       "malformed MIME header line: \"Upgrade: web\\x01socket\""},
  };
  for (const Case& c : cases) {
    ResponseParse p = parseResponseHead(c.text);
    EXPECT_EQ(p.status, ResponseParse::Status::malformed) << c.name;
    EXPECT_EQ(p.err.text(), c.err) << c.name;
  }
}

TEST(HandshakeResponseTest, NeedsMoreUntilTheEmptyLineAndKeepsWhatFollows) {
  const std::string head = response("HTTP/1.1 101 Switching Protocols", kGood);
  const std::string stream = head + "\x81\x02hi";
  // Every strict prefix of the head, including one that stops between the last CR and LF, must
  // still be needMore.
  for (size_t n = 0; n < head.size(); n++) {
    EXPECT_EQ(parseResponseHead(std::string_view(stream).substr(0, n)).status,
              ResponseParse::Status::needMore)
        << n;
  }
  ResponseParse p = parseResponseHead(stream);
  ASSERT_EQ(p.status, ResponseParse::Status::done);
  // consumed is exactly the head, so the bytes after it stay for the frame reader.
  EXPECT_EQ(p.consumed, head.size());
  EXPECT_EQ(p.response.status, 101);
  EXPECT_EQ(p.response.headers.size(), 3u);
}

TEST(HandshakeResponseTest, RefusesAHeadLargerThanTheBound) {
  std::string big = "HTTP/1.1 101 x\r\n";
  while (big.size() <= maxResponseHead) big += "X-Filler: " + std::string(100, 'a') + "\r\n";
  ResponseParse p = parseResponseHead(big);
  EXPECT_EQ(p.status, ResponseParse::Status::malformed);
  // Without the bound this head would stay needMore; 65536 is maxResponseHead, 64 × 1024.
  EXPECT_EQ(p.err.text(), "malformed HTTP response: header larger than 65536 bytes");
  // Just under the bound is fine.
  std::string fits = "HTTP/1.1 101 x\r\nX: " + std::string(maxResponseHead - 25, 'a') + "\r\n\r\n";
  ASSERT_LE(fits.size(), maxResponseHead);
  EXPECT_EQ(parseResponseHead(fits).status, ResponseParse::Status::done);
}

// The cases include a bad status line and a bad header line followed by more lines, whose errors
// must wait until the whole head is in, and the oversized head.
TEST(HandshakeResponseTest, ReadAByteAtATimeEveryHeadComesOutAsWhenItCameWhole) {
  std::string big = "HTTP/1.1 101 x\r\n";
  while (big.size() <= maxResponseHead) big += "X-Filler: " + std::string(100, 'a') + "\r\n";
  const std::string cases[] = {
      response("HTTP/1.1 101 Switching Protocols", kGood) + "\x81\x02hi",
      "HTTP/1.1 101 x\nUpgrade: websocket\n\nafter",
      "garbage\r\nUpgrade: websocket\r\n\r\n",
      "\r\n\r\n",
      "HTTP/1.1 101 x\r\nUpgrade websocket\r\nConnection: upgrade\r\n\r\n",
      "HTTP/1.1 101 x\r\nUpgrade: web\r\n socket\r\n\r\n",
      big,
  };
  for (const std::string& text : cases) {
    const ResponseParse whole = parseResponseHead(text);
    ResponseHeadParser parser;
    ResponseParse got;
    size_t n = 0;
    // Each step is given the whole prefix so far, one byte longer than the last, as step requires;
    // the loop stops at the first answer other than needMore.
    while (got.status == ResponseParse::Status::needMore && n < text.size()) {
      got = parser.step(std::string_view(text).substr(0, ++n));
    }
    const std::string name = text.substr(0, 40);
    EXPECT_EQ(got.status, whole.status) << name;
    EXPECT_EQ(got.consumed, whole.consumed) << name;
    EXPECT_EQ(got.response.status, whole.response.status) << name;
    EXPECT_EQ(got.response.headers, whole.response.headers) << name;
    EXPECT_EQ(got.err.text(), whole.err.text()) << name;
    // Settled at the byte that settles the whole text's parse, not later.
    if (whole.status == ResponseParse::Status::done) {
      // n is the bytes that had arrived when step settled; equal to consumed, it shows the parser
      // never waits for a byte past the empty line.
      EXPECT_EQ(n, whole.consumed) << name;
    }
  }
}

}  // namespace
}  // namespace omrel::ws
