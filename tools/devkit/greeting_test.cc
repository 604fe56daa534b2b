#include "greeting.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/socket.h"
#include "websocket/frame.h"

namespace omrel::devkit {
namespace {

constexpr auto kPrompt = std::chrono::seconds(10);

const std::string kHello =
    "{\"client\":\"omrel-bridge\",\"id\":1,\"protocols\":[2],\"type\":\"hello\"}\n";
const std::string kAttach =
    "{\"browser\":\"chrome\",\"extension_version\":\"1\",\"id\":2,\"type\":\"browser.bridge."
    "attach\",\"user_agent\":\"UA\"}\n";

// Runs answerGreeting against a client that sends messages (masked text
// frames) right after its upgrade request, then a close frame when closing;
// returns the greeting and the text messages the daemon side wrote.
struct Greeted {
  Result<Greeting> greeting;
  std::vector<std::string> replies;
};

Greeted greetWith(const std::vector<std::string>& messages, bool closing = false) {
  auto [listener, lerr] = TcpListener::listen("127.0.0.1:0");
  EXPECT_FALSE(lerr) << lerr.text();
  auto [client, cerr] = TcpSocket::dial(listener.address(), deadlineAfter(kPrompt));
  EXPECT_FALSE(cerr) << cerr.text();
  std::string bytes =
      "GET /ws/control HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Upgrade: websocket\r\n\r\n";
  const ws::MaskKey key = {1, 2, 3, 4};
  for (const std::string& m : messages) ws::appendFrame(bytes, true, ws::opText, m, &key);
  if (closing) ws::appendFrame(bytes, true, ws::opClose, ws::closePayload(1000, ""), &key);
  EXPECT_FALSE(client.write(bytes, deadlineAfter(kPrompt)));
  auto [sock, aerr] = listener.accept(deadlineAfter(kPrompt));
  EXPECT_FALSE(aerr) << aerr.text();
  WsServerConn conn(std::move(sock));
  EXPECT_FALSE(conn.handshake("/ws/control"));
  Greeted run{answerGreeting(conn, {}, deadlineAfter(kPrompt)), {}};
  conn.shutdownNow();

  std::string in;
  char buf[4096];
  for (;;) {
    auto [n, err] = client.read(buf, deadlineAfter(kPrompt));
    in.append(buf, n);
    if (err) break;
  }
  in.erase(0, in.find("\r\n\r\n") + 4);
  ws::FrameParser parser(ws::Role::client);
  for (;;) {
    auto f = parser.parseFrame(in);
    if (f.status != ws::FrameParser::FrameParse::Status::frame) break;
    in.erase(0, f.consumed);
    if (f.header.opcode == ws::opText) run.replies.push_back(f.payload);
  }
  return run;
}

TEST(GreetingTest, AnswersHelloThenAttachAndKeepsWhatTheBridgeSent) {
  Greeted r = greetWith({kHello, kAttach});
  ASSERT_FALSE(r.greeting.err) << r.greeting.err.text();
  EXPECT_EQ(r.greeting.value.hello.text, kHello);
  EXPECT_EQ(r.greeting.value.attach.text, kAttach);
  EXPECT_EQ(r.greeting.value.attach.request.id, 2);
  EXPECT_EQ(stringMember(r.greeting.value.attach.request.fields, "user_agent"), "UA");
  EXPECT_EQ(r.replies,
            (std::vector<std::string>{"{\"id\":1,\"result\":{\"protocol\":2},\"type\":\"result\"}",
                                      "{\"id\":2,\"result\":{},\"type\":\"result\"}"}));
}

TEST(GreetingTest, FailsOnARequestOutOfOrderOrNotARequestOrAnEndedConnection) {
  struct Case {
    std::vector<std::string> messages;
    bool closing;
    std::string error;  // the start of the error text
    size_t replies;     // how many replies went out before the failure
  } cases[] = {
      {{kAttach}, false, "the first request must be hello, got {\"browser\"", 0},
      {{kHello, kHello},
       false,
       "the second request must be browser.bridge.attach, got {\"client\"",
       1},
      {{"[1,2]"}, false, "not a control-protocol request", 0},
      {{kHello}, true, "websocket: close 1000 (normal)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Greeted r = greetWith(c.messages, c.closing);
    ASSERT_TRUE(r.greeting.err);
    EXPECT_EQ(r.greeting.err.text().rfind(c.error, 0), 0u) << r.greeting.err.text();
    EXPECT_EQ(r.replies.size(), c.replies);
  }
}

}  // namespace
}  // namespace omrel::devkit
