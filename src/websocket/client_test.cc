/*
 * Tests the WebSocket client against RawWsServer, a scripted peer that runs a callback on each
 * accepted connection alongside the test body and writes raw bytes or hand-built frames; join
 * waits for the callback to finish. Most tests dial through mustDial, drive the client through
 * readMessage, writeText and the deadline setters, then join the server and check what it saw on
 * the wire: the handshake request, the close frames and pongs the client sent, and how each
 * message was fragmented and masked. readClose and the Close struct turn the client's close frame
 * into a code and reason that can be compared.
 */
#include "websocket/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testing/raw_ws_server.h"
#include "websocket/base64.h"

namespace omrel {
namespace {

using testing::RawWsConn;
using testing::RawWsServer;
using testing::serverFrame;
using testing::upgradeResponse;
using Parse = ws::FrameParser::FrameParse;
using std::chrono::milliseconds;

// The deadline given to steps that should finish at once, so a hang fails the test instead of
// stalling it.
constexpr auto kPromptly = testing::kPromptly;

// A dial error is recorded as a non-fatal failure and the test goes on with whatever pointer came
// back; the path is the one the handshake test expects in the request line.
std::unique_ptr<WebSocket> mustDial(const RawWsServer& server) {
  auto [ws, err] = WebSocket::dial(server.address(), "/ws/control", deadlineAfter(kPromptly));
  EXPECT_FALSE(err) << err.text();
  // The explicit move is needed because a structured binding is not moved implicitly on return,
  // and unique_ptr cannot be copied.
  return std::move(ws);
}

// A server that accepts the handshake, then writes after.
RawWsServer acceptingThen(std::string after, std::function<void(RawWsConn&)> rest = nullptr) {
  // Both captures are moved into the callback so the server owns them after acceptingThen returns.
  // The 101 response and the bytes in after go out in one write, which the leftover-bytes test
  // depends on.
  return RawWsServer([after = std::move(after), rest = std::move(rest)](RawWsConn& c) {
    c.write(upgradeResponse(c.readRequest()) + after);
    if (rest) rest(c);
  });
}

// The close frame a client sent: code and reason.
struct Close {
  int code = -1;  // -1: no close frame; 0: an empty one
  std::string reason;
  // Whether the client masked its close frame; every test that reads one expects it to be masked.
  bool masked = false;
};

// Skips every non-close frame, such as pongs or data, until a close arrives. A parse that yields
// no frame (end of stream or a fault) returns the default Close with code -1.
Close readClose(RawWsConn& c) {
  for (;;) {
    Parse f = c.readFrame();
    if (f.status != Parse::Status::frame) return {};
    if (f.header.opcode != ws::opClose) continue;
    Close out;
    out.masked = f.header.masked;
    if (f.payload.size() >= 2) {
      // The code is the first two payload bytes, big-endian: 0x03 0xE9 gives 3*256 + 233 = 1001.
      // The casts to unsigned char keep bytes of 0x80 and above from being sign-extended where
      // char is signed.
      out.code =
          static_cast<unsigned char>(f.payload[0]) << 8 | static_cast<unsigned char>(f.payload[1]);
      out.reason = f.payload.substr(2);
    } else {
      // A payload of zero or one byte counts as an empty close; the tests use this for the reply
      // to a close that had no code.
      out.code = 0;
    }
    return out;
  }
}

// Each iteration gets its own server, which the inner block destroys before the next dial.
TEST(WebSocketDialTest, SendsTheHandshakeRequestWithAFreshKeyEachTime) {
  std::vector<std::string> requests;
  for (int i = 0; i < 2; i++) {
    std::string request;
    {
      RawWsServer server([&](RawWsConn& c) {
        request = c.readRequest();
        c.write(upgradeResponse(request));
      });
      auto ws = mustDial(server);
      // join comes before request is read because the server callback writes it.
      server.join();
      const std::string key = testing::requestHeader(request, "Sec-WebSocket-Key");
      // Base64 of 16 bytes is 24 characters; decoding checks the key's length without assuming its
      // content.
      EXPECT_EQ(base64Decode(key).value.size(), 16u);
      // Comparing the whole request pins the request line and the exact set and order of headers,
      // with only the key left free.
      EXPECT_EQ(request,
                "GET /ws/control HTTP/1.1\r\n"
                "Host: " +
                    server.address() +
                    "\r\n"
                    "User-Agent: omrel-bridge/" OMREL_VERSION
                    "\r\n"
                    "Connection: Upgrade\r\n"
                    "Sec-WebSocket-Key: " +
                    key +
                    "\r\n"
                    "Sec-WebSocket-Version: 13\r\n"
                    "Upgrade: websocket\r\n"
                    "\r\n");
    }
    requests.push_back(request);
  }
  EXPECT_NE(requests[0], requests[1]);
}

// Every case must fail with exactly this error text and give no connection.
TEST(WebSocketDialTest, RefusedOrUnreadableResponsesFailTheDial) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& request)> response;
    const char* err;
  } cases[] = {
      {"a 200",
       [](const std::string&) {
         return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
       },
       "websocket: bad handshake"},
      {"a wrong accept value",
       [](const std::string&) {
         return std::string(
             "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
       },
       "websocket: bad handshake"},
      {"an extension not offered",
       [](const std::string& r) {
         return upgradeResponse(r, "Sec-WebSocket-Extensions: permessage-deflate\r\n");
       },
       "websocket: bad handshake"},
      {"a subprotocol not offered",
       [](const std::string& r) { return upgradeResponse(r, "Sec-WebSocket-Protocol: chat\r\n"); },
       "websocket: bad handshake"},
      {"not HTTP", [](const std::string&) { return std::string("hello\r\n\r\n"); },
       "malformed HTTP response \"hello\""},
      {"the end of the stream inside the head",
       [](const std::string&) {
         return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: webs");
       },
       "unexpected EOF"},
      {"the end of the stream at once", [](const std::string&) { return std::string(); },
       "unexpected EOF"},
      {"a head without end",
       [](const std::string&) {
         // Adds filler header lines until the head passes 100000 bytes, with no blank line to end
         // it, so the reader hits its 65536-byte limit first.
         std::string s = "HTTP/1.1 101 Switching Protocols\r\n";
         while (s.size() < 100000) s += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
         return s;
       },
       "malformed HTTP response: header larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    RawWsServer server([&](RawWsConn& conn) {
      // Once the callback returns, the connection ends; the truncated and empty responses see that
      // as an unexpected EOF.
      conn.write(c.response(conn.readRequest()));
      // The connection ends here, as the server goes.
    });
    auto [ws, err] = WebSocket::dial(server.address(), "/ws/control", deadlineAfter(kPromptly));
    EXPECT_EQ(err.text(), c.err) << c.name;
    EXPECT_EQ(ws, nullptr) << c.name;
  }
}

// readToEnd returns only once the client's side of the connection ends, and it returns true for a
// clean end. join waits for that, so a refused dial must release its socket.
TEST(WebSocketDialTest, ARefusedDialClosesTheConnection) {
  bool ended = false;
  RawWsServer server([&](RawWsConn& c) {
    c.write("HTTP/1.1 403 Forbidden\r\n\r\n");
    ended = c.readToEnd();
  });
  auto [ws, err] = WebSocket::dial(server.address(), "/ws/control", deadlineAfter(kPromptly));
  EXPECT_EQ(err, ws::errBadHandshake);
  server.join();
  EXPECT_TRUE(ended);
}

TEST(WebSocketDialTest, OneDeadlineBoundsTheHandshake) {
  RawWsServer server([](RawWsConn& c) {
    (void)c.readRequest();
    c.readToEnd();  // never answers
  });
  // The same deadline covers connect and handshake; the server reads the request but never
  // answers.
  const Deadline d = deadlineAfter(milliseconds(100));
  auto [ws, err] = WebSocket::dial(server.address(), "/ws/control", d);
  EXPECT_TRUE(err.is(errTimeout)) << err.text();
  // The error arrives no earlier than the deadline, so the dial waited for it instead of failing
  // early.
  EXPECT_GE(Clock::now(), d);
}

TEST(WebSocketDialTest, NothingListeningIsAConnectionError) {
  std::string address;
  {
    // Port 0 picks a free port; the listener closes at the end of the block, leaving an address
    // where nothing listens.
    auto [l, err] = TcpListener::listen("127.0.0.1:0");
    ASSERT_FALSE(err);
    address = l.address();
  }
  auto [ws, err] = WebSocket::dial(address, "/ws/control", deadlineAfter(kPromptly));
  EXPECT_EQ(err.text(), "dial tcp " + address + ": connect: connection refused");
}

TEST(WebSocketReadTest, KeepsTheBytesThatFollowThe101InTheSameWrite) {
  // The two frames share a write with the 101, so they may come in the same read as the response
  // head; the client must keep these bytes and not drop them with the head.
  RawWsServer server = acceptingThen(serverFrame(true, ws::opText, "first") +
                                     serverFrame(true, ws::opBinary, "second"));
  auto ws = mustDial(server);
  EXPECT_EQ(ws->readMessage().value, "first");
  EXPECT_EQ(ws->readMessage().value, "second");
}

TEST(WebSocketReadTest, JoinsFragmentsOfTextAndBinaryAlike) {
  // Takes in an empty middle continuation frame, a binary message with a NUL byte, and an empty
  // text message, which reads as an empty string with no error.
  RawWsServer server = acceptingThen(
      serverFrame(false, ws::opText, "ab") + serverFrame(false, ws::opContinuation, "") +
      serverFrame(true, ws::opContinuation, "cd") +
      serverFrame(false, ws::opBinary, std::string("\0\xff", 2)) +
      serverFrame(true, ws::opContinuation, "\xc3") +  // not UTF-8 and not examined
      serverFrame(true, ws::opText, "") + serverFrame(true, ws::opText, "\xff\xfe"));
  auto ws = mustDial(server);
  EXPECT_EQ(ws->readMessage().value, "abcd");
  EXPECT_EQ(ws->readMessage().value, std::string("\0\xff\xc3", 3));
  auto [empty, err] = ws->readMessage();
  EXPECT_FALSE(err);
  EXPECT_EQ(empty, "");
  EXPECT_EQ(ws->readMessage().value, "\xff\xfe");
}

TEST(WebSocketReadTest, ReadsLargeMessagesInAnySplit) {
  // A 3 MiB payload with a varying byte every 4093 positions, so a misplaced chunk shows as a
  // mismatch.
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
  std::string wire =
      serverFrame(false, ws::opBinary, std::string_view(big).substr(0, 100)) +
      serverFrame(false, ws::opContinuation, std::string_view(big).substr(100, 1 << 20)) +
      serverFrame(true, ws::opContinuation, std::string_view(big).substr(100 + (1 << 20)));
  for (int i = 0; i < 50; i++) wire += serverFrame(true, ws::opText, "small " + std::to_string(i));
  RawWsServer server([&](RawWsConn& c) {
    c.write(upgradeResponse(c.readRequest()));
    // Dribble the stream out in odd pieces.
    for (size_t at = 0; at < wire.size();) {
      // Pieces of 7 or 300007 bytes, split without regard to frame edges. Trace: at 0 (0 mod 3 =
      // 0) sends 7; at 7 (1) sends 300007; at 300014 (2) sends 300007; at 600021 (0) sends 7
      // again.
      const size_t n = std::min<size_t>(wire.size() - at, at % 3 == 0 ? 7 : 300007);
      c.write(std::string_view(wire).substr(at, n));
      at += n;
    }
  });
  auto ws = mustDial(server);
  // One string reused across reads checks that each read replaces the contents and does not
  // append.
  std::string msg;
  ASSERT_FALSE(ws->readMessage(msg));
  // EXPECT_TRUE instead of EXPECT_EQ keeps gtest from printing two 3 MiB strings on failure.
  EXPECT_TRUE(msg == big);
  for (int i = 0; i < 50; i++) {
    ASSERT_FALSE(ws->readMessage(msg));
    EXPECT_EQ(msg, "small " + std::to_string(i));
  }
}

TEST(WebSocketReadTest, EveryProtocolFaultIsAnsweredWithClose1002) {
  auto raw = [](std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += static_cast<char>(v);
    return s;
  };
  // A close frame built by hand whose payload carries a code the client must refuse.
  const std::string closeFrame = [] {
    std::string s;
    ws::appendFrame(s, true, ws::opClose, std::string("\x03\xec", 2) + "bye",
                    nullptr);  // code 1004
    return s;
  }();
  struct Case {
    std::string wire;
    const char* fault;
  } cases[] = {
      {raw({0xc1, 0x00}), "RSV1 set"},
      {raw({0xa1, 0x00}), "RSV2 set"},
      {raw({0x91, 0x00}), "RSV3 set"},
      {raw({0xe1, 0x00}), "RSV1 set, RSV2 set"},
      {raw({0xc1, 0x80, 1, 2, 3, 4}), "RSV1 set, bad MASK"},
      {raw({0x89, 0x7e, 0x00, 0x80}), "len > 125 for control"},
      {raw({0x09, 0x00}), "FIN not set on control"},
      {serverFrame(false, ws::opText, "a") + raw({0x81, 0x00}), "data before FIN"},
      {raw({0x80, 0x01, 'a'}), "continuation after FIN"},
      {raw({0x83, 0x00}), "bad opcode 3"},
      {raw({0x8c, 0x00}), "bad opcode 12"},
      {raw({0x81, 0x81, 1, 2, 3, 4, 'a'}), "bad MASK"},
      {closeFrame, "bad close code 1004"},
      {serverFrame(true, ws::opClose, std::string("\x03\xe8\xc3\x28", 4)),
       "invalid utf8 payload in close frame"},
  };
  // For every fault the client returns "websocket: " plus the fault, and sends a masked close 1002
  // whose reason is the fault text alone.
  for (const Case& c : cases) {
    Close got;
    // The server reads until the client's close frame and keeps it for the checks after join.
    RawWsServer server = acceptingThen(c.wire, [&](RawWsConn& conn) { got = readClose(conn); });
    auto ws = mustDial(server);
    std::string msg;
    Error err = ws->readMessage(msg);
    EXPECT_EQ(err.text(), std::string("websocket: ") + c.fault);
    // The error sticks to reading, and writing is over.
    EXPECT_EQ(ws->readMessage(msg), err);
    // The close 1002 has been sent, so writing fails with errCloseSent and not with the read
    // error.
    EXPECT_EQ(ws->writeText("x"), errCloseSent) << c.fault;
    server.join();
    EXPECT_EQ(got.code, 1002) << c.fault;
    EXPECT_EQ(got.reason, c.fault);
    EXPECT_TRUE(got.masked);
  }
}

TEST(WebSocketReadTest, AnswersPingsWithTheirPayloadAndIgnoresPongs) {
  std::vector<Parse> frames;
  // Pings come between the fragments of a message; the server's pong is ignored, so exactly three
  // pongs come back, one per ping, in order.
  RawWsServer server = acceptingThen(
      serverFrame(true, ws::opPing, "one") + serverFrame(true, ws::opPong, "ignored") +
          serverFrame(false, ws::opText, "mid") +
          serverFrame(true, ws::opPing, std::string(125, 'p')) + serverFrame(true, ws::opPing, "") +
          serverFrame(true, ws::opContinuation, "dle"),
      [&](RawWsConn& c) {
        for (int i = 0; i < 3; i++) frames.push_back(c.readFrame());
      });
  auto ws = mustDial(server);
  EXPECT_EQ(ws->readMessage().value, "middle");
  server.join();
  // The pong payloads echo each ping, including a 125-byte payload and an empty one.
  const std::string want[] = {"one", std::string(125, 'p'), ""};
  ASSERT_EQ(frames.size(), 3u);
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(frames[i].status, Parse::Status::frame) << frames[i].fault;
    EXPECT_EQ(frames[i].header.opcode, ws::opPong);
    EXPECT_TRUE(frames[i].header.fin);
    EXPECT_TRUE(frames[i].header.masked);
    EXPECT_EQ(frames[i].payload, want[i]);
  }
}

TEST(WebSocketReadTest, APongThatCannotBeWrittenIsDroppedSilently) {
  RawWsServer server =
      acceptingThen(serverFrame(true, ws::opPing, "p") + serverFrame(true, ws::opText, "after"),
                    [](RawWsConn& c) { c.readToEnd(); });
  auto ws = mustDial(server);
  // A write that fails leaves its error on the connection: the pong cannot go.
  ws->setWriteDeadline(deadlineAfter(milliseconds(-1)));
  Error werr = ws->writeText("x");
  EXPECT_TRUE(werr.is(errTimeout)) << werr.text();
  // The dropped pong does not affect reading: the following message arrives with no error.
  auto [msg, err] = ws->readMessage();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(msg, "after");
}

TEST(WebSocketReadTest, AnswersACloseWithTheSameCodeAndNoReason) {
  struct Case {
    std::string payload;
    int replyCode;  // 0: an empty close frame
    const char* err;
  } cases[] = {
      {ws::closePayload(1000, "bye"), 1000, "websocket: close 1000 (normal): bye"},
      {ws::closePayload(1001), 1001, "websocket: close 1001 (going away)"},
      {ws::closePayload(1011, "oops"), 1011, "websocket: close 1011 (internal server error): oops"},
      {ws::closePayload(1012), 1012, "websocket: close 1012"},
      {ws::closePayload(4000, "custom"), 4000, "websocket: close 4000: custom"},
      {"", 0, "websocket: close 1005 (no status)"},
  };
  for (const Case& c : cases) {
    Close got;
    RawWsServer server = acceptingThen(
        serverFrame(true, ws::opClose, c.payload) + serverFrame(true, ws::opText, "late"),
        [&](RawWsConn& conn) { got = readClose(conn); });
    auto ws = mustDial(server);
    auto [msg, err] = ws->readMessage();
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(ws->readMessage().err, err);  // nothing is read after a close
    Error werr = ws->writeText("x");
    EXPECT_EQ(werr, errCloseSent);
    EXPECT_EQ(werr.text(), "websocket: close sent");
    server.join();
    EXPECT_EQ(got.code, c.replyCode) << c.err;
    EXPECT_EQ(got.reason, "");
    EXPECT_TRUE(got.masked);
  }
}

TEST(WebSocketReadTest, TheEndOfTheStreamBeforeACloseIsAnAbnormalClosure) {
  // End of the stream at a frame edge, after a single header byte, or partway through a payload.
  for (std::string partial : {std::string(), std::string("\x81"), std::string("\x81\x05he")}) {
    RawWsServer server = acceptingThen(partial);
    auto ws = mustDial(server);
    // Joining first makes sure the server has already ended the connection when the read starts.
    server.join();
    auto [msg, err] = ws->readMessage();
    EXPECT_EQ(err.text(), "websocket: close 1006 (abnormal closure): unexpected EOF");
    EXPECT_TRUE(err.is(errUnexpectedEOF));
  }
}

TEST(WebSocketReadTest, AcceptsExactlyTheLimitAndRefusesOneByteMore) {
  // The limit is 16 MiB, read in four parts of 4 MiB; exactly the limit fits, whether as four
  // fragments or as one frame.
  constexpr uint64_t kLimit = 16 << 20;
  const std::string part(kLimit / 4, 'z');
  const std::string exact =
      serverFrame(false, ws::opBinary, part) + serverFrame(false, ws::opContinuation, part) +
      serverFrame(false, ws::opContinuation, part) + serverFrame(true, ws::opContinuation, part);
  struct Case {
    std::string wire;
    bool fits;
  } cases[] = {
      {exact, true},
      {serverFrame(true, ws::opText, std::string(kLimit, 'z')), true},
      {serverFrame(false, ws::opBinary, part) + serverFrame(false, ws::opContinuation, part) +
           serverFrame(false, ws::opContinuation, part) +
           serverFrame(false, ws::opContinuation, part) +
           serverFrame(true, ws::opContinuation, "!"),
       false},
      // Refused from its header alone: the payload need not even arrive.
      {[] {
         // A header that announces limit + 1 bytes with no payload behind it.
         std::string h;
         ws::appendFrameHeader(h, true, ws::opText, kLimit + 1, nullptr);
         return h;
       }(),
       false},
  };
  for (const Case& c : cases) {
    Close got;
    RawWsServer server =
        acceptingThen(c.wire + serverFrame(true, ws::opText, "next"), [&](RawWsConn& conn) {
          // Only refused cases read a close; in fitting cases the server ends at once, after
          // "next" has already been written.
          if (!c.fits) got = readClose(conn);
        });
    auto ws = mustDial(server);
    ws->setReadLimit(kLimit);
    std::string msg;
    Error err = ws->readMessage(msg);
    if (c.fits) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(msg.size(), kLimit);
      EXPECT_EQ(ws->readMessage().value, "next");
    } else {
      EXPECT_EQ(err, errReadLimit);
      EXPECT_EQ(err.text(), "websocket: read limit exceeded");
      server.join();
      EXPECT_EQ(got.code, 1009);
      EXPECT_EQ(got.reason, "");
      EXPECT_EQ(ws->writeText("x"), errCloseSent);
    }
  }
}

TEST(WebSocketReadTest, AfterClose1009TheClientReadsOnUntilTheServersCloseFrame) {
  // The server is still writing the refused message when the client sends
  // close 1009: it finishes, reads the close frame and answers it. The
  // client's read ends only with that answer, having taken in every byte, so
  // the server sees the client's end of stream and no reset.
  constexpr uint64_t kLimit = 1 << 20;
  std::atomic<bool> answered{false};
  Close got;
  bool ended = false;
  RawWsServer server = acceptingThen("", [&](RawWsConn& conn) {
    // One frame of 4 MiB, four times the limit, then a message that is never returned.
    conn.write(serverFrame(true, ws::opBinary, std::string(4 * kLimit, 'z')) +
               serverFrame(true, ws::opText, "more"));
    got = readClose(conn);
    answered = true;
    conn.write(serverFrame(true, ws::opClose, ws::closePayload(1009)));
    ended = conn.readToEnd();
  });
  auto ws = mustDial(server);
  ws->setReadLimit(kLimit);
  std::string msg;
  Error err = ws->readMessage(msg);
  EXPECT_EQ(err, errReadLimit);
  // Set before the server's close reply is written, so true here means the client's read did not
  // end until that reply came.
  EXPECT_TRUE(answered);
  // Ends the connection so that readToEnd on the server side sees the client's end of the stream.
  ws->closeNow();
  server.join();
  EXPECT_EQ(got.code, 1009);
  EXPECT_TRUE(ended);
}

TEST(WebSocketReadTest, AfterClose1002TheClientStopsReadingAtTheEndOfTheStreamOrAfterASecond) {
  for (bool hangUp : {true, false}) {
    Close got;
    // A frame the client refuses as bad opcode 3, which leads to a close 1002 and then the drain.
    RawWsServer server = acceptingThen(std::string("\x83\x00", 2), [&](RawWsConn& conn) {
      got = readClose(conn);
      if (hangUp) {
        // With hangUp the server ends the connection right after the close, so the drain stops at
        // the end of the stream.
        conn.socket().shutdownNow();
      } else {
        conn.readToEnd();  // silent until the client goes
      }
    });
    auto ws = mustDial(server);
    const Deadline start = Clock::now();
    std::string msg;
    Error err = ws->readMessage(msg);
    EXPECT_EQ(err.text(), "websocket: bad opcode 3");
    if (!hangUp) {
      // When the server stays silent, the read returns only once the whole drain time has passed.
      EXPECT_GE(Clock::now() - start, ws::closeDrainTime);
    }
    // Needed in the silent case: the server's readToEnd returns only once the client's side ends.
    ws->closeNow();
    server.join();
    EXPECT_EQ(got.code, 1002);
  }
}

TEST(WebSocketReadTest, AReadDeadlineEndsTheWaitAndSticks) {
  RawWsServer server = acceptingThen("", [](RawWsConn& c) { c.readToEnd(); });
  auto ws = mustDial(server);
  // Nothing is sent, so the read waits until the 50 ms deadline passes.
  const Deadline d = deadlineAfter(milliseconds(50));
  ws->setReadDeadline(d);
  Error err = ws->readMessage().err;
  EXPECT_TRUE(err.is(errTimeout)) << err.text();
  EXPECT_GE(Clock::now(), d);
  EXPECT_EQ(ws->readMessage().err, err);
  // Ends the connection so the server's readToEnd returns and the server can finish.
  ws->closeNow();
}

TEST(WebSocketReadTest, AClearedReadDeadlineNoLongerApplies) {
  RawWsServer server([](RawWsConn& c) {
    c.write(upgradeResponse(c.readRequest()));
    // Answer only once the client has written, after its deadline is gone.
    (void)c.readFrame();
    c.write(serverFrame(true, ws::opText, "late"));
  });
  auto ws = mustDial(server);
  // A deadline already in the past, then cleared; if the clear did not hold, the read below would
  // time out.
  ws->setReadDeadline(deadlineAfter(milliseconds(-1)));
  ws->setReadDeadline(noDeadline);
  ASSERT_FALSE(ws->writeText("go"));
  auto [msg, err] = ws->readMessage();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(msg, "late");
}

TEST(WebSocketReadTest, CloseFromAnotherThreadEndsABlockedRead) {
  RawWsServer server = acceptingThen("", [](RawWsConn& c) { c.readToEnd(); });
  auto ws = mustDial(server);
  Error err;
  std::thread reader([&] { err = ws->readMessage().err; });
  // Whether closeNow runs before or during the read, the read fails, because every later read
  // fails too.
  ws->closeNow();
  reader.join();
  EXPECT_TRUE(err.is(errClosed)) << err.text();
}

TEST(WebSocketWriteTest, FragmentsAt4096BytesAndMasksEveryFrame) {
  struct Case {
    size_t size;
    std::vector<size_t> frames;
  } cases[] = {
      {0, {0}},
      {1, {1}},
      {4096, {4096}},
      {4097, {4096, 1}},
      {8192, {4096, 4096}},
      {10000, {4096, 4096, 1808}},
  };
  for (const Case& c : cases) {
    std::string payload(c.size, 'q');
    // Letters cycling through the alphabet, so a frame out of order or cut in the wrong place
    // breaks the joined payload.
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>('a' + i % 26);
    std::vector<Parse> frames;
    RawWsServer server = acceptingThen("", [&](RawWsConn& conn) {
      for (;;) {
        frames.push_back(conn.readFrame());
        // The server stops at the FIN frame or at the first parse that yields no frame.
        if (frames.back().status != Parse::Status::frame || frames.back().header.fin) break;
      }
    });
    auto ws = mustDial(server);
    ASSERT_FALSE(ws->writeText(payload));
    server.join();
    ASSERT_EQ(frames.size(), c.frames.size()) << c.size;
    std::string joined;
    std::vector<ws::MaskKey> keys;
    for (size_t i = 0; i < frames.size(); i++) {
      const Parse& f = frames[i];
      ASSERT_EQ(f.status, Parse::Status::frame) << f.fault;  // an unmasked frame is a fault here
      EXPECT_TRUE(f.header.masked);
      EXPECT_EQ(f.header.opcode, i == 0 ? ws::opText : ws::opContinuation);
      EXPECT_EQ(f.header.fin, i + 1 == frames.size());
      EXPECT_EQ(f.payload.size(), c.frames[i]);
      joined += f.payload;
      keys.push_back(f.header.key);
    }
    EXPECT_EQ(joined, payload);
    // Only neighbouring frames are compared; each new frame needs a key unlike the one before it.
    for (size_t i = 1; i < keys.size(); i++)
      EXPECT_NE(keys[i], keys[i - 1]) << "mask keys must be fresh";
  }
}

TEST(WebSocketWriteTest, TheFirstWriteErrorSticks) {
  RawWsServer server = acceptingThen("", [](RawWsConn& c) { c.readToEnd(); });
  auto ws = mustDial(server);
  ws->setWriteDeadline(deadlineAfter(milliseconds(-1)));
  Error first = ws->writeText("x");
  EXPECT_TRUE(first.is(errTimeout)) << first.text();
  // Clearing the deadline does not clear the error: the second write returns the first write's
  // error and sends nothing.
  ws->setWriteDeadline(noDeadline);
  EXPECT_EQ(ws->writeText("y"), first);
  ws->closeNow();
}

TEST(WebSocketWriteTest, ControlRepliesNeverSplitTheFramesOfAMessage) {
  // The server pings while the client writes a long message; every frame
  // must arrive whole and the message intact, pongs only between frames.
  constexpr int kPings = 200;
  const std::string message(1 << 20, 'm');
  std::string pings;
  // Pings numbered 0 to 199, so the server can check that the pongs come back in order.
  for (int i = 0; i < kPings; i++) pings += serverFrame(true, ws::opPing, std::to_string(i));
  std::string received;
  int pongs = 0;
  bool intact = true;
  RawWsServer server =
      acceptingThen(pings + serverFrame(true, ws::opText, "done"), [&](RawWsConn& c) {
        for (;;) {
          Parse f = c.readFrame();
          if (f.status != Parse::Status::frame) {
            intact = false;
            return;
          }
          if (f.header.opcode == ws::opPong) {
            // A frame torn by a reply written partway through it would break parsing and set
            // intact to false; a pong out of order does the same.
            intact = intact && f.payload == std::to_string(pongs);
            pongs++;
          } else {
            received += f.payload;
          }
          // A 1 MiB message takes 256 frames of 4096 bytes; the server stops once it has every
          // pong and every byte.
          if (pongs == kPings && received.size() == message.size()) return;
        }
      });
  auto ws = mustDial(server);
  Error readErr;
  // The reader answers the pings while this thread writes the message, so both sides use the frame
  // lock at once; the read ends at "done".
  std::thread reader([&] { readErr = ws->readMessage().err; });
  Error writeErr = ws->writeText(message);
  reader.join();
  server.join();
  EXPECT_FALSE(writeErr) << writeErr.text();
  EXPECT_FALSE(readErr) << readErr.text();
  EXPECT_TRUE(intact);
  EXPECT_EQ(pongs, kPings);
  EXPECT_TRUE(received == message);
}

}  // namespace
}  // namespace omrel
