#include "ws_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "bridge_request_test.h"
#include "websocket/frame.h"

namespace omrel::devkit {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Generous bound for anything that should happen at once.
constexpr auto kPrompt = seconds(10);

using testing::kBridgeRequest;

const std::string kAccepted =
    "HTTP/1.1 101 Switching Protocols\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
    "\r\n";

const ws::MaskKey kKey = {0x37, 0xfa, 0x21, 0x3d};

// A frame as a client sends it: masked.
std::string clientFrame(bool fin, uint8_t opcode, std::string_view payload) {
  std::string out;
  ws::appendFrame(out, fin, opcode, payload, &kKey);
  return out;
}

// A frame as a server sends it: unmasked.
std::string serverFrame(bool fin, uint8_t opcode, std::string_view payload) {
  std::string out;
  ws::appendFrame(out, fin, opcode, payload, nullptr);
  return out;
}

// A client socket connected to a WsServerConn on a loopback listener.
class WsServerTest : public ::testing::Test {
 protected:
  void connect(const WsServerLimits& limits = {}) {
    auto [l, lerr] = TcpListener::listen("127.0.0.1:0");
    ASSERT_FALSE(lerr) << lerr.text();
    listener_ = std::move(l);
    auto [c, cerr] = TcpSocket::dial(listener_.address(), deadlineAfter(kPrompt));
    ASSERT_FALSE(cerr) << cerr.text();
    client_ = std::move(c);
    auto [s, serr] = listener_.accept(deadlineAfter(kPrompt));
    ASSERT_FALSE(serr) << serr.text();
    server_ = WsServerConn(std::move(s), limits);
  }

  // Connects and completes the handshake; bytes after the request travel
  // with it.
  void open(const WsServerLimits& limits = {}, const std::string& after = {}) {
    connect(limits);
    ASSERT_FALSE(client_.write(kBridgeRequest + after, deadlineAfter(kPrompt)));
    Error err = server_.handshake("/ws/control");
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(readExactly(kAccepted.size()), kAccepted);
  }

  std::string readExactly(size_t n) {
    std::string out;
    char buf[4096];
    const Deadline d = deadlineAfter(kPrompt);
    while (out.size() < n) {
      auto [got, err] = client_.read(std::span<char>(buf, std::min(sizeof buf, n - out.size())), d);
      out.append(buf, got);
      if (err) break;
    }
    return out;
  }

  // Everything the server sends until it ends the connection.
  std::string readToEnd() {
    std::string out;
    char buf[4096];
    const Deadline d = deadlineAfter(kPrompt);
    for (;;) {
      auto [got, err] = client_.read(buf, d);
      out.append(buf, got);
      if (err) {
        EXPECT_TRUE(err.is(errEOF)) << err.text();
        return out;
      }
    }
  }

  TcpListener listener_;
  TcpSocket client_;
  WsServerConn server_;
};

TEST_F(WsServerTest, HandshakeAnswersWithAcceptAndKeepsEarlyFrames) {
  open({}, clientFrame(true, ws::opText, "early"));
  EXPECT_EQ(server_.request().host, "127.0.0.1:9700");
  auto [msg, err] = server_.readMessage(deadlineAfter(kPrompt));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(msg.opcode, ws::opText);
  EXPECT_EQ(msg.payload, "early");
}

TEST_F(WsServerTest, RefusedHandshakeSendsTheRefusalAndEnds) {
  connect();
  std::string noHost = kBridgeRequest;
  noHost.erase(noHost.find("Host:"), std::string("Host: 127.0.0.1:9700\r\n").size());
  ASSERT_FALSE(client_.write(noHost, deadlineAfter(kPrompt)));
  Error err = server_.handshake("/ws/control");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.is(errNoHost)) << err.text();
  EXPECT_EQ(err.text(), "websocket handshake refused: no Host header");
  EXPECT_EQ(readToEnd(), refusalResponse(400, errNoHost));
}

TEST_F(WsServerTest, HandshakeThatNeverCompletesTimesOut) {
  WsServerLimits limits;
  limits.handshakeTimeout = milliseconds(50);
  connect(limits);
  ASSERT_FALSE(client_.write("GET /ws/control HTTP/1.1\r\n", deadlineAfter(kPrompt)));
  Error err = server_.handshake("/ws/control");
  EXPECT_TRUE(err.is(errTimeout)) << err.text();
}

// What the server reads from a sequence of client frames, and what it sends
// back while reading.
TEST_F(WsServerTest, ReadsMaskedFramesAndAnswersControlFrames) {
  struct Case {
    const char* name;
    std::string sent;
    std::string message;  // the message read, when no error
    std::string error;    // the read error's text
    std::string answer;   // everything the server writes back
    bool ends;            // the server closes after its answer
  } cases[] = {
      {"text", clientFrame(true, ws::opText, "{\"id\":1}\n"), "{\"id\":1}\n", "", "", false},
      {"binary", clientFrame(true, ws::opBinary, std::string("\0\xff", 2)),
       std::string("\0\xff", 2), "", "", false},
      {"fragments with a ping between",
       clientFrame(false, ws::opText, "hel") + clientFrame(true, ws::opPing, "p") +
           clientFrame(false, ws::opContinuation, "l") + clientFrame(true, ws::opContinuation, "o"),
       "hello", "", serverFrame(true, ws::opPong, "p"), false},
      {"pong ignored", clientFrame(true, ws::opPong, "x") + clientFrame(true, ws::opText, "t"), "t",
       "", "", false},
      {"empty message", clientFrame(true, ws::opText, ""), "", "", "", false},
      {"close with status and reason",
       clientFrame(true, ws::opClose, ws::closePayload(1000, "bye")), "",
       "websocket: close 1000 (normal): bye",
       serverFrame(true, ws::opClose, ws::closePayload(1000)), false},
      {"close without status", clientFrame(true, ws::opClose, ""), "",
       "websocket: close 1005 (no status)", serverFrame(true, ws::opClose, ""), false},
      {"unmasked frame", serverFrame(true, ws::opText, "x"), "", "websocket: bad MASK",
       serverFrame(true, ws::opClose, ws::closePayload(1002, "bad MASK")), false},
      {"reserved bit", "\xc1\x80" + std::string(kKey.begin(), kKey.end()), "",
       "websocket: RSV1 set", serverFrame(true, ws::opClose, ws::closePayload(1002, "RSV1 set")),
       false},
      {"continuation first", clientFrame(true, ws::opContinuation, "x"), "",
       "websocket: continuation after FIN",
       serverFrame(true, ws::opClose, ws::closePayload(1002, "continuation after FIN")), false},
      {"bad close code", clientFrame(true, ws::opClose, ws::closePayload(1004)), "",
       "websocket: bad close code 1004",
       serverFrame(true, ws::opClose, ws::closePayload(1002, "bad close code 1004")), false},
      {"end of stream inside a frame", clientFrame(true, ws::opText, "cut").substr(0, 5), "",
       "websocket: close 1006 (abnormal closure): unexpected EOF", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    ASSERT_FALSE(client_.write(c.sent, deadlineAfter(kPrompt)));
    if (c.ends) client_.shutdownNow();
    auto [msg, err] = server_.readMessage(deadlineAfter(kPrompt));
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(msg.payload, c.message);
    } else {
      EXPECT_EQ(err.text(), c.error);
    }
    if (!c.ends) {
      EXPECT_EQ(readExactly(c.answer.size()), c.answer);
    }
  }
}

TEST_F(WsServerTest, MessagesAboveTheBoundAreRefusedWith1009) {
  WsServerLimits limits;
  limits.maxMessageBytes = 8;
  struct Case {
    const char* name;
    std::string sent;
    bool ok;
  } cases[] = {
      {"at the bound", clientFrame(true, ws::opText, "12345678"), true},
      {"one frame above", clientFrame(true, ws::opText, "123456789"), false},
      {"fragments above",
       clientFrame(false, ws::opText, "12345") + clientFrame(true, ws::opContinuation, "6789"),
       false},
      // A 64-bit length announced: refused from the header alone.
      {"huge announced length",
       std::string("\x81\xff\x7f\xff\xff\xff\xff\xff\xff\xff\x01\x02\x03\x04", 14), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(limits);
    ASSERT_FALSE(client_.write(c.sent, deadlineAfter(kPrompt)));
    auto [msg, err] = server_.readMessage(deadlineAfter(kPrompt));
    if (c.ok) {
      EXPECT_FALSE(err) << err.text();
      continue;
    }
    EXPECT_EQ(err, errReadLimit);
    std::string close = serverFrame(true, ws::opClose, ws::closePayload(1009));
    EXPECT_EQ(readExactly(close.size()), close);
  }
}

TEST_F(WsServerTest, AFrameThatStallsHalfWayTimesOut) {
  WsServerLimits limits;
  limits.frameTimeout = milliseconds(50);
  open(limits);
  ASSERT_FALSE(
      client_.write(clientFrame(true, ws::opText, "hello").substr(0, 4), deadlineAfter(kPrompt)));
  // No deadline of the caller's own: the frame's time-out ends the wait.
  auto [msg, err] = server_.readMessage();
  EXPECT_TRUE(err.is(errTimeout)) << err.text();
}

TEST_F(WsServerTest, WritesUnmaskedFramesUntilACloseIsSent) {
  open();
  ASSERT_FALSE(server_.writeText("{\"id\":1}"));
  EXPECT_EQ(readExactly(10), serverFrame(true, ws::opText, "{\"id\":1}"));
  ASSERT_FALSE(server_.sendClose(1000, "done"));
  std::string close = serverFrame(true, ws::opClose, ws::closePayload(1000, "done"));
  EXPECT_EQ(readExactly(close.size()), close);
  EXPECT_EQ(server_.writeText("late"), errCloseSent);
}

TEST_F(WsServerTest, ShutdownFromAnotherThreadEndsABlockedRead) {
  open();
  std::thread stopper([&] { server_.shutdownNow(); });
  auto [msg, err] = server_.readMessage();
  stopper.join();
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace omrel::devkit
