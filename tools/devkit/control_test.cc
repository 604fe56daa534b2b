#include "control.h"

#include <gtest/gtest.h>

namespace omrel::devkit {
namespace {

TEST(ControlTest, ReadsTheBridgesRequests) {
  struct Case {
    std::string message;
    int64_t id;
    const char* type;
  } cases[] = {
      {"{\"client\":\"omrel-bridge\",\"id\":1,\"protocols\":[2],\"type\":\"hello\"}\n", 1, "hello"},
      {"{\"applied\":3,\"handover_id\":\"h\",\"id\":3,\"type\":\"browser.session.applied\"}\n", 3,
       "browser.session.applied"},
      {" {\"type\":\"x\",\"id\":9007199254740993} ", 9007199254740993, "x"},
  };
  for (const Case& c : cases) {
    auto [req, err] = parseControlRequest(c.message);
    ASSERT_FALSE(err) << c.message << err.text();
    EXPECT_EQ(req.id, c.id);
    EXPECT_EQ(req.type, c.type);
    EXPECT_TRUE(req.fields.find("id").has_value());
  }
}

TEST(ControlTest, RefusesWhatIsNotARequest) {
  const char* cases[] = {
      "",
      "not json",
      "[1,2]",
      "null",
      "{}",
      "{\"id\":1}",
      "{\"type\":\"hello\"}",
      "{\"id\":\"1\",\"type\":\"hello\"}",
      "{\"id\":1.5,\"type\":\"hello\"}",
      "{\"id\":1,\"type\":7}",
      "{\"id\":null,\"type\":\"hello\"}",
      "{\"id\":1,\"type\":null}",
      "{\"id\":1,\"type\":\"hello\"} trailing",
  };
  for (const char* c : cases) {
    auto [req, err] = parseControlRequest(c);
    EXPECT_TRUE(err.is(errNotARequest)) << c;
  }
}

TEST(ControlTest, WritesRepliesInTheBridgesForm) {
  EXPECT_EQ(resultReply(1, "{ \"protocol\" : 2 }"),
            "{\"id\":1,\"result\":{\"protocol\":2},\"type\":\"result\"}");
  EXPECT_EQ(errorReply(1, "refused", "no <thanks>"),
            "{\"error\":{\"code\":\"refused\",\"message\":\"no \\u003cthanks\\u003e\"},\"id\":1,"
            "\"type\":\"error\"}");
}

TEST(ControlTest, DeliverEventCarriesTheBundleWithTypeAndEventSet) {
  auto [event, err] = deliverEvent(
      "{ \"zeta\": [1, 2], \"type\": \"bundle\", \"handover_id\": \"h-1\", \"a\": {} }");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(event,
            "{\"a\":{},\"event\":\"browser.session.deliver\",\"handover_id\":\"h-1\",\"type\":"
            "\"event\",\"zeta\":[1,2]}");
  for (const char* notObject : {"[1]", "\"s\"", "null", "{", ""}) {
    EXPECT_TRUE(deliverEvent(notObject).err) << notObject;
  }
}

TEST(ControlTest, HandoverIdIsAddedOnlyWhenMissing) {
  EXPECT_EQ(withHandoverId("{\"b\":1}", "gen-1").value, "{\"b\":1,\"handover_id\":\"gen-1\"}");
  EXPECT_EQ(withHandoverId("{\"handover_id\":\"mine\"}", "gen-1").value,
            "{\"handover_id\":\"mine\"}");
}

TEST(ControlTest, CountsTheItemsOfABundle) {
  struct Case {
    const char* message;
    std::optional<size_t> count;
  } cases[] = {
      {"{\"items\":[]}", 0},
      {"{\"items\":[ ]}", 0},
      {"{\"items\":[1]}", 1},
      {"{\"items\":[{\"a\":[1,2,3]},\"x,y\",[4,5],\"q\\\"],\"]}", 4},
      {"{\"items\":\"not a list\"}", std::nullopt},
      {"{\"other\":[1,2]}", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(bundleItemCount(c.message), c.count) << c.message;
}

}  // namespace
}  // namespace omrel::devkit
