#include "daemon/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace omrel {
namespace {

TEST(WireFrameTest, ReadsTheFiveKeysAndRefusesWrongTypes) {
  struct Case {
    const char* message;
    bool ok;
    int64_t id;
    const char* type;
    const char* event;
    const char* res;
    bool hasErr;
  } cases[] = {
      {R"({"id":1,"type":"result","result":{"protocol":2}})", true, 1, "result", "",
       R"({"protocol":2})", false},
      {R"({"id":3,"type":"error","error":{"code":"C","message":"M"}})", true, 3, "error", "", "",
       true},
      {R"({"type":"event","event":"browser.session.deliver","handover_id":"h","x":[1]})", true, 0,
       "event", "browser.session.deliver", "", false},
      {R"({"ID":7,"Type":"result","RESULT":[1, 2]})", true, 7, "result", "", "[1, 2]", false},
      {R"({"id":1,"type":"result","result":null,"error":null})", true, 1, "result", "", "null",
       false},
      {R"({"id":1,"id":2,"type":"a","type":"b"})", true, 2, "b", "", "", false},
      {"null", true, 0, "", "", "", false},
      // Not parsable: the message is ignored.
      {R"({"id":"1","type":"result"})", false, 0, "", "", "", false},
      {R"({"id":1.0,"type":"result"})", false, 0, "", "", "", false},
      {R"({"id":1,"type":2})", false, 0, "", "", "", false},
      {R"({"id":1,"type":"error","error":"refused"})", false, 0, "", "", "", false},
      {R"({"id":1,"type":"error","error":{"code":5}})", false, 0, "", "", "", false},
      {R"({"id":1,"event":false})", false, 0, "", "", "", false},
      {"[1]", false, 0, "", "", "", false},
      {"\"text\"", false, 0, "", "", "", false},
      {R"({"id":1,"type":"result")", false, 0, "", "", "", false},
      {"", false, 0, "", "", "", false},
  };
  for (const Case& c : cases) {
    auto [f, err] = parseWireFrame(c.message);
    EXPECT_EQ(!err, c.ok) << c.message << ": " << err.text();
    if (!c.ok) continue;
    EXPECT_EQ(f.ID, c.id) << c.message;
    EXPECT_EQ(f.Type, c.type) << c.message;
    EXPECT_EQ(f.Event, c.event) << c.message;
    EXPECT_EQ(f.Res, c.res) << c.message;
    EXPECT_EQ(f.Err.has_value(), c.hasErr) << c.message;
  }
}

// The reader task takes its decision on the record and passes the map on, both
// from one pass; every message must come out as the two separate reads give it.
TEST(WireFrameTest, ReadingRecordAndFieldMapInOnePassAgreesWithTheSeparateReads) {
  const std::string messages[] = {
      R"({"type":"event","event":"browser.session.deliver","id":9,"handover_id":"h","K":[ 1 ]})",
      R"({"id":3,"type":"error","error":{"code":"C","message":"M"},"result":{"a":1}})",
      // Names matched without regard to case, the last match winning across
      // spellings, while the map keeps each spelling.
      R"({"type":"event","Type":"reply","event":"browser.session.deliver"})",
      R"({"TYPE":"reply","type":"event","EVENT":"browser.session.deliver"})",
      R"({"ERROR":{"CODE":"c1","Message":"m"},"type":"error","error":null})",
      R"({"reſult":[1],"type":"re\u017Fult"})",
      // A repeated name: the map keeps the last value, the record fails on an
      // earlier one of the wrong type.
      R"({"type":5,"type":"event","event":"browser.session.deliver"})",
      R"({"id":"x","id":1,"type":"event","event":"browser.session.deliver"})",
      R"({"error":"no","error":null,"type":"error"})",
      R"({"error":{"code":1},"error":{"code":"ok"},"type":"error"})",
      R"({"\u0074ype":"event","ty\u0070e":"ev\u0065nt","event":"browser.session.deliver"})",
      R"({"id":9223372036854775808,"type":"event","event":"browser.session.deliver"})",
      R"({"id":1e2,"type":"event","event":"browser.session.deliver"})",
      R"({"type":null,"event":null,"id":null,"result":null,"error":null})",
      "null",
      " {} ",
      "[1]",
      "\"text\"",
      "5",
      "",
      "{",
      R"({"type":"event"} x)",
      "\xef\xbb\xbf{}",
      R"({"type":"ev)"
      "\xff"
      R"(ent"})",
  };
  for (const std::string& message : messages) {
    SCOPED_TRACE(message);
    auto [want, wantErr] = parseWireFrame(message);
    auto [got, gotErr] = parseWireMessage(message);
    ASSERT_EQ(!gotErr, !wantErr) << gotErr.text() << " / " << wantErr.text();
    if (wantErr) continue;
    EXPECT_EQ(got.frame.ID, want.ID);
    EXPECT_EQ(got.frame.Type, want.Type);
    EXPECT_EQ(got.frame.Event, want.Event);
    EXPECT_EQ(got.frame.Res, want.Res);
    ASSERT_EQ(got.frame.Err.has_value(), want.Err.has_value());
    if (want.Err) {
      EXPECT_EQ(got.frame.Err->Code, want.Err->Code);
      EXPECT_EQ(got.frame.Err->Message, want.Err->Message);
    }
    auto [map, mapErr] = json::readFieldMap(message);
    ASSERT_FALSE(mapErr) << mapErr.text();
    ASSERT_EQ(got.fields.size(), map.size());
    for (size_t i = 0; i < map.size(); ++i) {
      EXPECT_EQ(got.fields.entries()[i], map.entries()[i]);
    }
  }
}

TEST(ReplyTest, ClassifiesErrorRepliesAndResults) {
  struct Case {
    const char* message;
    const char* err;  // nullptr for a success
    const char* result;
  } cases[] = {
      {R"({"id":1,"type":"result","result":{"protocol":2}})", nullptr, R"({"protocol":2})"},
      {R"({"id":1,"type":"result"})", nullptr, ""},
      {R"({"id":1,"type":"anything","result":"ok"})", nullptr, R"("ok")"},
      {R"({"id":1,"type":"error"})", "the daemon refused without saying why", ""},
      {R"({"id":1,"type":"error","error":null})", "the daemon refused without saying why", ""},
      {R"({"id":1,"type":"result","error":{"code":"C","message":"M"}})", "C: M", ""},
      {R"({"id":1,"type":"error","error":{"code":"busy","message":"try later"},"result":1})",
       "busy: try later", ""},
      {R"({"id":1,"type":"result","error":{}})", ": ", ""},
  };
  for (const Case& c : cases) {
    auto [f, perr] = parseWireFrame(c.message);
    ASSERT_FALSE(perr) << c.message;
    auto [result, err] = classifyReply(f);
    if (c.err) {
      EXPECT_EQ(err.text(), c.err) << c.message;
    } else {
      EXPECT_FALSE(err) << c.message << ": " << err.text();
      EXPECT_EQ(result, c.result) << c.message;
    }
  }
  EXPECT_EQ(classifyReply(parseWireFrame(R"({"id":1,"type":"error"})").value).err,
            errRefusedWithoutReason);
}

TEST(RequestTest, IsCompactSortedJsonAndALineFeed) {
  struct Case {
    int64_t id;
    std::string_view typ;
    json::Object params;
    const char* want;
  } cases[] = {
      {1, typeHello, helloParams(),
       "{\"client\":\"omrel-bridge\",\"id\":1,\"protocols\":[2],\"type\":\"hello\"}\n"},
      {2, typeAttach, attachParams({"firefox", "1.2.3", "Mozilla/5.0 <x>"}),
       "{\"browser\":\"firefox\",\"extension_version\":\"1.2.3\",\"id\":2,\"type\":\"browser."
       "bridge.attach\","
       "\"user_agent\":\"Mozilla/5.0 \\u003cx\\u003e\"}\n"},
      {2, typeAttach, attachParams({"", "", ""}),
       "{\"browser\":\"\",\"extension_version\":\"\",\"id\":2,\"type\":\"browser.bridge.attach\","
       "\"user_agent\":\"\"}\n"},
      {3, typeApplied, appliedParams("H", 3, ""),
       "{\"applied\":3,\"handover_id\":\"H\",\"id\":3,\"type\":\"browser.session.applied\"}\n"},
      {4, typeApplied, appliedParams("H", 0, "session bundle is too large for native messaging"),
       "{\"applied\":0,\"error\":\"session bundle is too large for native "
       "messaging\",\"handover_id\":\"H\","
       "\"id\":4,\"type\":\"browser.session.applied\"}\n"},
      // A parameter called "id" or "type" replaces the envelope's.
      {5, "x", {{"id", int64_t{9}}, {"type", std::string("y")}}, "{\"id\":9,\"type\":\"y\"}\n"},
      {6,
       "x",
       {{"raw", json::Raw{" { \"a\" : [ 1 , 2 ] } "}}},
       "{\"id\":6,\"raw\":{\"a\":[1,2]},\"type\":\"x\"}\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_FALSE(encodeRequest(c.id, c.typ, c.params, out));
    EXPECT_EQ(out, c.want);
  }
}

TEST(RequestTest, ARawParameterThatIsNotJsonWritesNothing) {
  std::string out = "kept";
  EXPECT_TRUE(encodeRequest(1, "x", {{"raw", json::Raw{"{bad"}}}, out));
  EXPECT_EQ(out, "kept");
}

}  // namespace
}  // namespace omrel
