/*
 * Tests awaitHello through a real pump over in-memory input. It covers which payloads count as a
 * hello and the info they yield, and that read errors come back unchanged rather than as
 * errNotHello. It also checks that an extension leaving early is no error, and that only the first
 * frame is taken from the channel.
 */
#include "extension/hello.h"

#include <gtest/gtest.h>

#include "extension/frame.h"
#include "json/json.h"
#include "testing/memstream.h"

namespace omrel {
namespace {

// Runs awaitHello over a pump reading input, then drains the pump so it is
// done with the reader before the reader goes.
Result<std::optional<attachInfo>> helloFrom(const std::string& input) {
  // Reads of 3 bytes split each 4-byte header, so the pump must join the pieces.
  MemReader in(input, 3);
  auto frames = pumpFrames({}, in);
  auto got = awaitHello(*frames);
  while (frames->recv()) {
  }
  return got;
}

TEST(AwaitHelloTest, AcceptsOnlyAHelloObject) {
  const std::string notHello = "the first message from the extension must be hello";
  // The cases show the JSON reading rules as this code meets them. Member names match regardless
  // of case, and a later duplicate replaces an earlier one, so "status" then "hello" passes and
  // the reverse fails. Null leaves a field empty, and unknown members of any shape are skipped. A
  // non-string value, trailing text after the object or a leading byte-order mark fails.
  struct Case {
    const char* payload;
    bool ok;
    attachInfo want;
  } cases[] = {
      {R"({"type":"hello"})", true, {"chrome", "", ""}},
      {R"j({"type":"hello","browser":"firefox","extension_version":"1.2.3","user_agent":"Mozilla/5.0 (X11)"})j",
       true,
       {"firefox", "1.2.3", "Mozilla/5.0 (X11)"}},
      {R"({"type":"hello","browser":""})", true, {"chrome", "", ""}},
      {R"({"type":"hello","browser":null,"user_agent":null})", true, {"chrome", "", ""}},
      {R"({"TYPE":"hello","BROWSER":"edge","Extension_Version":"9"})", true, {"edge", "9", ""}},
      {R"( {"type":"hello","other":[1,{"x":2}]} )", true, {"chrome", "", ""}},
      {R"({"type":"status","type":"hello"})", true, {"chrome", "", ""}},
      {R"({"type":"hello","browser":"a","browser":"b"})", true, {"b", "", ""}},
      {R"({"type":"status"})", false, {}},
      {R"({"type":"applied","handover_id":"h"})", false, {}},
      {R"({"type":"Hello"})", false, {}},
      {R"({"type":"hello ")", false, {}},
      {R"({"type":"hello","type":"status"})", false, {}},
      {R"({"browser":"chrome"})", false, {}},
      {"", false, {}},
      {"null", false, {}},
      {R"(["hello"])", false, {}},
      {R"("hello")", false, {}},
      {R"({"type":"hello","browser":7})", false, {}},
      {R"({"type":"hello","user_agent":true})", false, {}},
      {R"({"type":"hello"} {})", false, {}},
      {"\xef\xbb\xbf{\"type\":\"hello\"}", false, {}},
  };
  for (const auto& c : cases) {
    // The empty payload is a frame of length 0, read without error; it fails as not a hello rather
    // than as an end of input.
    auto [info, err] = helloFrom(frameOf(c.payload));
    SCOPED_TRACE(c.payload);
    if (c.ok) {
      ASSERT_FALSE(err) << err.text();
      ASSERT_TRUE(info);
      EXPECT_EQ(info->Browser, c.want.Browser);
      EXPECT_EQ(info->ExtensionVersion, c.want.ExtensionVersion);
      EXPECT_EQ(info->UserAgent, c.want.UserAgent);
    } else {
      EXPECT_EQ(err.text(), notHello);
      EXPECT_TRUE(err.is(errNotHello));
      EXPECT_FALSE(info);
    }
  }
}

TEST(AwaitHelloTest, ReadFailuresComeBackUnchanged) {
  // The oversized case's header 01 00 10 00 announces 0x100001, that is 1048577 bytes, one over
  // the limit.
  struct Case {
    const char* name;
    std::string input;
    std::string wantErr;
    const Error* wantIs;
  } cases[] = {
      {"oversized first frame", std::string("\x01\x00\x10\x00", 4) + "{}",
       "native messaging frame is larger than 1 MiB (1048577 bytes announced)", &errFrameTooLarge},
      {"input ends inside the frame", frameOf(R"({"type":"hello"})").substr(0, 10),
       "unexpected EOF", &errUnexpectedEOF},
      {"input ends inside the header", std::string("\x10\0", 2), "unexpected EOF",
       &errUnexpectedEOF},
  };
  for (const auto& c : cases) {
    auto [info, err] = helloFrom(c.input);
    EXPECT_EQ(err.text(), c.wantErr) << c.name;
    EXPECT_TRUE(err.is(*c.wantIs)) << c.name;
    // A read failure must never be reported as a bad hello.
    EXPECT_FALSE(err.is(errNotHello)) << c.name;
    EXPECT_FALSE(info) << c.name;
  }
}

TEST(AwaitHelloTest, ExtensionLeavingBeforeAnyFrameIsNoError) {
  auto [info, err] = helloFrom("");
  EXPECT_FALSE(err) << err.text();
  EXPECT_FALSE(info);

  // A wrapped end of input and a channel closed without any record count the same.
  FrameChan wrapped(1);
  // The end of input wrapped with a prefix still is errEOF, so it counts as the extension leaving,
  // not as a read error.
  ASSERT_TRUE(wrapped.send(inFrame{"", Error::wrap("read stdin: ", errEOF)}));
  auto fromWrapped = awaitHello(wrapped);
  EXPECT_FALSE(fromWrapped.err) << fromWrapped.err.text();
  EXPECT_FALSE(fromWrapped.value);

  FrameChan closed(0);
  closed.close();
  auto fromClosed = awaitHello(closed);
  EXPECT_FALSE(fromClosed.err);
  EXPECT_FALSE(fromClosed.value);
}

TEST(AwaitHelloTest, TakesOnlyTheFirstFrame) {
  MemReader in(frameOf(R"({"type":"hello"})") + frameOf(R"({"type":"applied"})"));
  auto frames = pumpFrames({}, in);
  auto [info, err] = awaitHello(*frames);
  ASSERT_TRUE(info && !err);
  // The second frame stays in the channel for the relay, untouched by awaitHello.
  auto next = frames->recv();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->raw, R"({"type":"applied"})");
  while (frames->recv()) {
  }
}

}  // namespace
}  // namespace omrel
