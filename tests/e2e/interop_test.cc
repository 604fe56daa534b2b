// The bridge against daemons written with independent WebSocket libraries
// (python3-websockets and the npm package ws): the greeting, bundles from
// 1 KiB to 16 MiB, fragmented messages in each library's own form, pings,
// closes with a code and reason, and the bridge's own fragmented requests.
// Then ws-echo-client, the bridge's client as a stand-alone tool, against the
// same servers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge_harness.h"
#include "external_daemon.h"
#include "json/json.h"
#include "websocket/sha1.h"

namespace omrel::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kConnected = R"({"connected":true,"type":"status"})";
constexpr size_t kMiB = 1 << 20;

// Renders bytes as lowercase hex, two characters per byte with the high nibble first: the byte
// 0xa5 becomes "a5". This lets a locally computed SHA-1 be compared with the digest string the
// echo daemon reports.
std::string hex(std::span<const unsigned char> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// A bundle as the daemons send it: {"event":…,"handover_id":H,"pad":"x…x",
// "type":"event"}, and the deliver message the extension must get for it.
struct Bundle {
  // Spliced into the JSON without escaping, so the handover id must hold no character that JSON
  // would escape; every id used here is plain.
  std::string handover;
  // The number of 'x' characters between the handover id and the tail. Both the event and the
  // deliver message carry it unchanged.
  size_t pad = 0;

  // The fixed parts of the two messages. The event's fixed text is 76 bytes (50 + 9 + 17) and the
  // deliver's is 44 (16 + 9 + 19), so with the same pad an event is always 32 bytes longer than
  // the deliver message made from it.
  static constexpr std::string_view eventHead =
      R"({"event":"browser.session.deliver","handover_id":")";
  static constexpr std::string_view eventTail = R"(","type":"event"})";
  static constexpr std::string_view deliverHead = R"({"handover_id":")";
  static constexpr std::string_view deliverTail = R"(","type":"deliver"})";
  static constexpr std::string_view padHead = R"(","pad":")";

  // The bundle whose deliver message is exactly n bytes.
  static Bundle withDeliverSize(std::string handover, size_t n) {
    Bundle b{std::move(handover)};
    // The fixed text is subtracted from n, so n must exceed it or the size_t result wraps.
    // Example: "h1k" with n = 1024 gives 1024 - 16 - 3 - 9 - 19 = 977 pad bytes.
    b.pad = n - deliverHead.size() - b.handover.size() - padHead.size() - deliverTail.size();
    return b;
  }
  // The bundle whose event message is exactly n bytes.
  static Bundle withEventSize(std::string handover, size_t n) {
    Bundle b{std::move(handover)};
    // Example: "h16m" with n = 16 MiB gives 16777216 - 50 - 4 - 9 - 17 = 16777136 pad bytes.
    b.pad = n - eventHead.size() - b.handover.size() - padHead.size() - eventTail.size();
    return b;
  }
  size_t eventSize() const {
    return eventHead.size() + handover.size() + padHead.size() + pad + eventTail.size();
  }
  // The frame the extension should read: the handover and pad from the event, re-wrapped with the
  // deliver head and tail.
  std::string deliver() const {
    std::string s(deliverHead);
    s += handover;
    s += padHead;
    s.append(pad, 'x');
    s += deliverTail;
    return s;
  }
  // The daemon command that sends it; fragment > 0 splits it.
  std::string command(size_t fragment = 0, bool binary = false, bool emptyFinal = false) const {
    std::string text(eventHead);
    text += handover;
    text += padHead;
    return "{\"op\":\"send\",\"text\":" + jsonString(text) + ",\"pad\":" + std::to_string(pad) +
           ",\"suffix\":" + jsonString(std::string(eventTail)) +
           ",\"fragment\":" + std::to_string(fragment) +
           ",\"binary\":" + (binary ? "true" : "false") +
           ",\"empty_final\":" + (emptyFinal ? "true" : "false") + "}";
  }
  static std::string jsonString(std::string_view s) {
    std::string out;
    json::writeString(s, out);
    return out;
  }
};

// The exact line the daemon should receive: keys in sorted order, no "error" key when error is
// empty, and a trailing newline. For example, ("h", 1, "", 3) gives
// {"applied":1,"handover_id":"h","id":3,"type":"browser.session.applied"} followed by a newline.
std::string appliedRequest(std::string_view handover, int64_t applied, std::string_view error,
                           int64_t id) {
  std::string s = "{\"applied\":" + std::to_string(applied);
  if (!error.empty()) s += ",\"error\":" + Bundle::jsonString(error);
  s += ",\"handover_id\":" + Bundle::jsonString(handover) + ",\"id\":" + std::to_string(id) +
       ",\"type\":\"browser.session.applied\"}\n";
  return s;
}

// Runs each test once per server library. SetUp starts the daemon, points the bridge's config at
// its address before starting the bridge, sends the hello and waits for the connected status. Each
// test body therefore begins on a live, greeted connection.
class InteropTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    auto d = ExternalDaemon::start(GetParam());
    ASSERT_FALSE(d.err) << d.err.text();
    daemon = std::move(d.value);
    writeConfig(dir.path(), configFor(daemon->address()));
    bridge = Bridge::start(dir.path());
    ASSERT_NE(bridge, nullptr);
    ASSERT_FALSE(bridge->sendHello());
    expectConnected();
  }

  // Waits for a greeted connection and the extension's connected status.
  void expectConnected() {
    ASSERT_TRUE(daemon->next("greeted", kPatience)) << bridge->log();
    auto status = bridge->readFrame();
    ASSERT_FALSE(status.err) << status.err.text();
    ASSERT_EQ(status.value, kConnected);
  }

  void expectDelivered(const Bundle& b) {
    auto frame = bridge->readFrame();
    ASSERT_FALSE(frame.err) << frame.err.text();
    // Sizes are compared first, and the content only through EXPECT_TRUE. A mismatch on a
    // multi-MiB message then reports two numbers instead of printing both strings.
    ASSERT_EQ(frame.value.size(), b.deliver().size());
    EXPECT_TRUE(frame.value == b.deliver()) << "the deliver message differs";
  }

  // The bridge must answer an oversized bundle with an "applied" report.
  void expectReportedTooLarge(const Bundle& b, int64_t id) {
    // The id must match the bridge's request counter. The hello and attach requests take ids 1 and
    // 2, so reports made after SetUp start at 3.
    auto req = daemon->nextRequest(kPatience);
    ASSERT_TRUE(req) << bridge->log();
    EXPECT_EQ(req->text, appliedRequest(b.handover, 0,
                                        "session bundle is too large for native messaging", id));
  }

  // Members are destroyed in reverse order, so the bridge goes first, then the daemon, then the
  // temporary directory holding the config.
  TempDir dir;
  std::unique_ptr<ExternalDaemon> daemon;
  std::unique_ptr<Bridge> bridge;
};

TEST_P(InteropTest, GreetsOnTheControlPathWithTheExactRequests) {
  // SetUp has connected once; the greeting as the server library saw it.
  bridge.reset();
  auto d = ExternalDaemon::start(GetParam());
  ASSERT_FALSE(d.err);
  daemon = std::move(d.value);
  writeConfig(dir.path(), configFor(daemon->address()));
  bridge = Bridge::start(dir.path());
  ASSERT_FALSE(bridge->sendHello());
  // The order checked: the connection on the control path, then the hello with id 1, then the
  // attach with id 2, and only then the status to the extension.
  auto connected = daemon->next("connected", kPatience);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->path, "/ws/control");
  auto hello = daemon->next("message", kPatience);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->text,
            "{\"client\":\"omrel-bridge\",\"id\":1,\"protocols\":[2],\"type\":\"hello\"}\n");
  EXPECT_FALSE(hello->binary);
  auto attach = daemon->next("message", kPatience);
  ASSERT_TRUE(attach);
  EXPECT_EQ(attach->text,
            "{\"browser\":\"chrome\",\"extension_version\":\"1.2.3\",\"id\":2,"
            "\"type\":\"browser.bridge.attach\",\"user_agent\":\"UA/1\"}\n");
  expectConnected();
}

TEST_P(InteropTest, DeliversBundlesUpToOneMiBAndReportsLargerOnesUpToSixteenMiB) {
  struct Case {
    Bundle bundle;
    bool delivered;
  } cases[] = {
      {Bundle::withDeliverSize("h1k", 1024), true},
      {Bundle::withDeliverSize("h64k", 64 * 1024), true},
      {Bundle::withDeliverSize("h1m", kMiB), true},
      {Bundle::withDeliverSize("h1m+1", kMiB + 1), false},
      {Bundle::withEventSize("h4m", 4 * kMiB), false},
      {Bundle::withEventSize("h16m", 16 * kMiB), false},
  };
  // Only reported cases consume a request id, so the four oversized bundles are expected with ids
  // 3 to 6 in turn. Delivered bundles send no request.
  int64_t id = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle.handover);
    ASSERT_FALSE(daemon->command(c.bundle.command()));
    if (c.delivered) {
      expectDelivered(c.bundle);
    } else {
      expectReportedTooLarge(c.bundle, id++);
    }
  }
  // Confirms the arithmetic in withEventSize. An event of exactly 16 MiB is reported here, not
  // refused, while one byte more is closed with 1009 in the next test.
  EXPECT_EQ(Bundle::withEventSize("h16m", 16 * kMiB).eventSize(), 16 * kMiB);
  // The connection stayed up throughout.
  const Bundle small = Bundle::withDeliverSize("after", 100);
  ASSERT_FALSE(daemon->command(small.command()));
  expectDelivered(small);
  EXPECT_EQ(bridge->log().find("disconnected"), std::string::npos) << bridge->log();
}

TEST_P(InteropTest, AMessageAboveSixteenMiBIsClosedWith1009AndTheBridgeReconnects) {
  // The pad is one larger than in the "h16m" case, so the message is 16 MiB + 1 on the wire.
  const Bundle b = Bundle::withEventSize("too-big", 16 * kMiB + 1);
  ASSERT_FALSE(daemon->command(b.command()));
  auto closed = daemon->next("closed", kPatience);
  ASSERT_TRUE(closed) << bridge->log();
  // The bridge refuses the message on its header, sends close 1009 and reads
  // on (discarding the rest) until the server's close frame, so the server
  // gets the close frame instead of a reset.
  EXPECT_EQ(closed->code, 1009);
  // The extension first sees the disconnect with the read-limit reason. The expectConnected call
  // that follows shows that the bridge has connected and been greeted again.
  auto status = bridge->readFrame();
  ASSERT_FALSE(status.err);
  EXPECT_EQ(status.value,
            R"({"connected":false,"reason":"websocket: read limit exceeded","type":"status"})");
  expectConnected();
}

TEST_P(InteropTest, JoinsFragmentedMessagesInEachLibrarysForm) {
  struct Case {
    Bundle bundle;
    size_t fragment;
    bool binary;
    bool emptyFinal;  // python3-websockets always ends with an empty final frame
  } cases[] = {
      {Bundle::withDeliverSize("f7", 300), 7, false, false},
      {Bundle::withDeliverSize("f1", 60), 1, false, false},
      {Bundle::withDeliverSize("f-empty", 500), 100, false, true},
      {Bundle::withDeliverSize("f-binary", 5000), 1000, true, false},
      {Bundle::withDeliverSize("whole-binary", 200), 0, true, false},
      {Bundle::withDeliverSize("f-large", kMiB), 64 * 1024, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle.handover);
    ASSERT_FALSE(daemon->command(c.bundle.command(c.fragment, c.binary, c.emptyFinal)));
    expectDelivered(c.bundle);
  }
}

TEST_P(InteropTest, AnswersPingsWithTheSamePayload) {
  // Payloads of 0, 1 and 125 bytes; 125 is the largest payload a WebSocket control frame may
  // carry. The data is spliced into the JSON unescaped, which holds only because it is made of
  // plain letters.
  for (const std::string& data : {std::string(), std::string("p"), std::string(125, 'q')}) {
    ASSERT_FALSE(daemon->command("{\"op\":\"ping\",\"data\":\"" + data + "\"}"));
    auto pong = daemon->next("pong", kPatience);
    ASSERT_TRUE(pong) << bridge->log();
    EXPECT_EQ(pong->text, data);
  }
  // Bundles still flow after the pings.
  const Bundle b = Bundle::withDeliverSize("after-ping", 64);
  ASSERT_FALSE(daemon->command(b.command()));
  expectDelivered(b);
}

TEST_P(InteropTest, ACloseWithCodeAndReasonIsAnsweredAndReported) {
  struct Case {
    int code;
    std::string reason;
    std::string error;
  } cases[] = {
      {4000, "maintenance", "websocket: close 4000: maintenance"},
      {1001, "shutting down", "websocket: close 1001 (going away): shutting down"},
      {1000, "", "websocket: close 1000 (normal)"},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The first case uses SetUp's connection. Each later case waits for the reconnect that follows
    // the previous close.
    if (!first) expectConnected();
    first = false;
    ASSERT_FALSE(daemon->command("{\"op\":\"close\",\"code\":" + std::to_string(c.code) +
                                 ",\"reason\":\"" + c.reason + "\"}"));
    auto closed = daemon->next("closed", kPatience);
    ASSERT_TRUE(closed) << bridge->log();
    EXPECT_EQ(closed->code, c.code);  // the bridge's reply carries the same code
    auto status = bridge->readFrame();
    ASSERT_FALSE(status.err);
    EXPECT_EQ(status.value, "{\"connected\":false,\"reason\":" + Bundle::jsonString(c.error) +
                                ",\"type\":\"status\"}");
    EXPECT_TRUE(bridge->waitForLog("disconnected: " + c.error));
  }
}

TEST_P(InteropTest, TheBridgesFragmentedRequestsArriveWhole) {
  // An "applied" report with a long error text goes out in frames of 4096
  // payload bytes; the server library joins them.
  int64_t id = 3;
  // The lengths sit below, at and above the 4096-byte frame size, up to many frames. The ids
  // continue from 3 because nothing else was sent after the greeting.
  for (size_t n : {4000, 4096, 10000, 100000}) {
    SCOPED_TRACE(n);
    std::string error(n, 'e');
    error[n / 2] = '<';  // escaped on the way
    ASSERT_FALSE(
        bridge->send("{\"type\":\"applied\",\"handover_id\":\"h\",\"applied\":1,\"error\":" +
                     Bundle::jsonString(error) + "}"));
    auto req = daemon->nextRequest(kPatience);
    ASSERT_TRUE(req) << bridge->log();
    // Built with jsonString from the same error text, so the expected escaping of '<' matches
    // whatever the bridge's JSON writer produced.
    const std::string want = appliedRequest("h", 1, error, id++);
    EXPECT_EQ(req->size, static_cast<int64_t>(want.size()));
    EXPECT_TRUE(req->text == want);
    EXPECT_FALSE(req->binary);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, InteropTest,
                         ::testing::Values(ServerKind::python, ServerKind::node),
                         [](const auto& info) {
                           // These names become the suffixes of the instantiated test names.
                           return info.param == ServerKind::python ? "Python" : "Node";
                         });

// ws-echo-client against the same servers in echo mode.
class EchoClientTest : public ::testing::TestWithParam<ServerKind> {};

TEST_P(EchoClientTest, EchoesEveryMessageAndEndsOnTheServersClose) {
  // In echo mode the daemon sends on command and reports what the client sent back: its size, its
  // SHA-1 and whether it was binary. The client's stdin and stdout are null because the connection
  // is the only channel used.
  auto d = ExternalDaemon::start(GetParam(), /*echo=*/true);
  ASSERT_FALSE(d.err) << d.err.text();
  devkit::ChildOptions opts;
  opts.argv = {OMREL_WS_ECHO_CLIENT_PATH, "ws://" + d.value->address() + "/echo"};
  opts.in = opts.out = devkit::ChildOptions::Stream::null;
  auto client = devkit::ChildProcess::start(opts);
  ASSERT_FALSE(client.err) << client.err.text();
  auto connected = d.value->next("connected", kPatience);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->path, "/echo");

  struct Case {
    std::string text;
    size_t pad;
    size_t fragment;
    bool binary;
  } cases[] = {
      {"hello", 0, 0, false},
      {"", 0, 0, false},
      {"fragmented ", 10000, 999, false},
      {"binary ", 300, 0, true},
      {"large ", 3 * kMiB, 0, false},
      {"\xc3\xa9t\xc3\xa9", 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_FALSE(d.value->command("{\"op\":\"send\",\"text\":" + Bundle::jsonString(c.text) +
                                  ",\"pad\":" + std::to_string(c.pad) +
                                  ",\"fragment\":" + std::to_string(c.fragment) +
                                  ",\"binary\":" + (c.binary ? "true" : "false") + "}"));
    // The daemon builds each message as text followed by pad 'x' characters, so the expected echo
    // is built the same way. For example, "fragmented " with 10000 pad gives 10011 bytes.
    std::string want = c.text + std::string(c.pad, 'x');
    auto echo = d.value->next("message", kPatience);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->size, static_cast<int64_t>(want.size()));
    // The 3 MiB case is checked by size and digest, so the echoed content itself is never returned
    // to the test.
    EXPECT_EQ(echo->sha1, hex(sha1(want)));
    EXPECT_FALSE(echo->binary);  // the client writes text
  }
  ASSERT_FALSE(d.value->command(R"({"op":"ping","data":"are you there"})"));
  auto pong = d.value->next("pong", kPatience);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->text, "are you there");

  // After a normal close the client must leave with exit status 0 within the patience time; a hang
  // or nonzero status fails the test.
  ASSERT_FALSE(d.value->command(R"({"op":"close","code":1000,"reason":"done"})"));
  auto closed = d.value->next("closed", kPatience);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1000);
  auto exited = client.value.waitFor(kPatience);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->shellCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, EchoClientTest,
                         ::testing::Values(ServerKind::python, ServerKind::node),
                         [](const auto& info) {
                           return info.param == ServerKind::python ? "Python" : "Node";
                         });

}  // namespace
}  // namespace omrel::e2e
