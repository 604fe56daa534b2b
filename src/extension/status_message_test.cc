#include "extension/status_message.h"

#include <gtest/gtest.h>

#include "extension/frame.h"
#include "json/json.h"
#include "testing/memstream.h"

namespace omrel {
namespace {

TEST(SendStatusTest, WritesOneCompactSortedFrame) {
  struct Case {
    bool connected;
    std::string reason, wantPayload;
  } cases[] = {
      {true, "", R"({"connected":true,"type":"status"})"},
      {false, "", R"({"connected":false,"type":"status"})"},
      {false, "connect to the daemon at 127.0.0.1:9700: connection refused",
       R"({"connected":false,"reason":"connect to the daemon at 127.0.0.1:9700: connection refused","type":"status"})"},
      {false, "a \"<b>\" & \\\n",
       R"({"connected":false,"reason":"a \"\u003cb\u003e\" \u0026 \\\n","type":"status"})"},
  };
  for (const auto& c : cases) {
    MemWriter w;
    ASSERT_FALSE(sendStatus(w, c.connected, c.reason));
    ASSERT_EQ(w.writes().size(), 1u);
    EXPECT_EQ(w.writes()[0], frameOf(c.wantPayload));
  }
  MemWriter w;
  ASSERT_FALSE(sendStatus(w, true, ""));
  EXPECT_EQ(w.writes()[0], std::string("\x22\0\0\0", 4) + R"({"connected":true,"type":"status"})");
  EXPECT_EQ(w.writes()[0].size(), 4u + 34u);
}

TEST(SendStatusTest, AReasonTooLongForOneFrameIsShortenedAtACharacterBoundary) {
  // The frame's fixed part: {"connected":false,"reason":"","type":"status"}.
  const size_t fixed = 47;
  struct Case {
    std::string name, reason;
    bool shortened;
  } cases[] = {
      {"fits exactly", std::string(maxFrameBytes - fixed, 'a'), false},
      {"one byte over", std::string(maxFrameBytes - fixed + 1, 'a'), true},
      {"a whole daemon message", std::string(16u << 20, 'a'), true},
      {"two-byte characters",
       [] {
         std::string r;
         for (int i = 0; i < 700000; ++i) r += "Ã©";
         return r;
       }(),
       true},
      {"escaped control bytes", std::string(1u << 20, ''), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemWriter w;
    ASSERT_FALSE(sendStatus(w, false, c.reason));
    ASSERT_EQ(w.writes().size(), 1u);
    const std::string payload = w.writes()[0].substr(4);
    EXPECT_LE(payload.size(), maxFrameBytes);
    std::string type, reason;
    bool connected = true;
    const json::Field fields[] = {json::text("type", &type), json::text("reason", &reason),
                                  json::boolean("connected", &connected)};
    ASSERT_FALSE(json::readRecord(payload, fields));
    EXPECT_EQ(type, "status");
    EXPECT_FALSE(connected);
    if (!c.shortened) {
      EXPECT_EQ(reason, c.reason);
      continue;
    }
    ASSERT_GT(reason.size(), truncationMark.size());
    const std::string kept = reason.substr(0, reason.size() - truncationMark.size());
    EXPECT_EQ(reason.substr(kept.size()), truncationMark);
    EXPECT_EQ(c.reason.compare(0, kept.size(), kept), 0) << "not a prefix of the reason";
    // Little more is cut than needed to fit.
    EXPECT_GT(payload.size(), maxFrameBytes - 16);
  }
}

TEST(SendStatusTest, FailsWhenTheWriteFails) {
  MemWriter w;
  const Error gone = Error::make("broken pipe");
  w.failFrom(0, gone);
  EXPECT_EQ(sendStatus(w, false, "x"), gone);
}

}  // namespace
}  // namespace omrel
