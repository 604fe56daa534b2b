#include "bridge/ignored_frame.h"

#include <gtest/gtest.h>

namespace omrel {
namespace {

TEST(WhyIgnoredTest, NamesWhatIsWrongWithoutTheContent) {
  struct Case {
    std::string frame;
    std::string why;  // empty: passed on
  } cases[] = {
      {R"({"type":"applied","handover_id":"h1","applied":5})", ""},
      {R"({"type":"applied","handover_id":"h1","applied":0,"error":"no tab"})", ""},
      {R"({"TYPE":"applied","Handover_ID":"h1"})", ""},
      {R"({"type":"applied","handover_id":"h1","applied":null,"error":null})", ""},
      {R"({"type":"applied","handover_id":"h1","applied":-5})", ""},  // the daemon's to judge
      {"", "not JSON"},
      {R"({"type":"applied")", "not JSON"},
      {"{\"type\":\"applied\"} x", "not JSON"},
      {"[1,2]", "not a JSON object"},
      {"\"applied\"", "not a JSON object"},
      {"null", "no \"type\""},
      {R"({"handover_id":"h1","applied":1})", "no \"type\""},
      {R"({"type":7,"handover_id":"h1"})", "\"type\" is not a string"},
      {R"({"type":"applied","handover_id":1})", "\"handover_id\" is not a string"},
      {R"({"type":"applied","handover_id":"h1","applied":"3"})",
       "\"applied\" is not an integer literal within 64 bits"},
      {R"({"type":"applied","handover_id":"h1","applied":2.5})",
       "\"applied\" is not an integer literal within 64 bits"},
      {R"({"type":"applied","handover_id":"h1","applied":1e20})",
       "\"applied\" is not an integer literal within 64 bits"},
      {R"({"type":"applied","handover_id":"h1","applied":9223372036854775808})",
       "\"applied\" is not an integer literal within 64 bits"},
      {R"({"type":"applied","handover_id":"h1","applied":true})",
       "\"applied\" is not an integer literal within 64 bits"},
      {R"({"type":"applied","handover_id":"h1","applied":1,"error":{"m":"x"}})",
       "\"error\" is not a string"},
      {R"({"type":"hello","browser":"chrome"})",
       "a \"hello\" message, where only \"applied\" is taken"},
      {R"({"type":"Applied","handover_id":"h1"})", "its \"type\" is not \"applied\""},
      {R"({"type":"secret-content","handover_id":"h1"})", "its \"type\" is not \"applied\""},
      {R"({"type":"applied","applied":1})", "an \"applied\" message without a \"handover_id\""},
      {R"({"type":"applied","handover_id":"","applied":1})",
       "an \"applied\" message without a \"handover_id\""},
  };
  for (const Case& c : cases) EXPECT_EQ(whyIgnored(c.frame), c.why) << c.frame;
}

}  // namespace
}  // namespace omrel
