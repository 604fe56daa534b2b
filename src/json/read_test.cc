/*
 * Tests the JSON reader's entry points: validate checks a whole text, readRecord writes typed
 * members into caller variables through Field descriptors, readString unescapes one string, and
 * readFieldMap collects every member as an unescaped name and the exact bytes of its value. Most
 * tests run a table of cases through one entry point and check the result with expectOutcome,
 * which turns the expected Want into checks on the returned Error. The nested helper builds texts
 * at, just below and just above maxDepth. The later FieldMap tests check memory: views that
 * survive moves and copies, the heldBytes bound, and store buffers lent by a BufferPool or taken
 * from a ByteBuffer.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/quote.h"
#include "json/json.h"

namespace omrel::json {
namespace {

using namespace std::string_literals;

// Wraps inner in levels copies of open and close; nested(3, "[", "]") gives "[[[]]]", and an empty
// close leaves the text unclosed.
std::string nested(int levels, std::string_view open, std::string_view close,
                   std::string_view inner = "") {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  s += inner;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

// The outcome a case expects; each value maps to a fixed set of error checks in expectOutcome.
enum class Want { ok, syntax, tooDeep, wrongType };

// Checks err against want and prints what plus the error text when a check fails. A too-deep error
// must also report as a syntax error, a plain syntax error must not report as too deep, and a
// wrong type must not report as syntax.
void expectOutcome(const Error& err, Want want, const std::string& what) {
  switch (want) {
    case Want::ok:
      EXPECT_TRUE(err.ok()) << what << ": " << err.text();
      break;
    case Want::syntax:
      EXPECT_TRUE(err.is(errSyntax)) << what << ": " << err.text();
      EXPECT_FALSE(err.is(errTooDeep)) << what << ": " << err.text();
      break;
    case Want::tooDeep:
      EXPECT_TRUE(err.is(errTooDeep)) << what << ": " << err.text();
      EXPECT_TRUE(err.is(errSyntax)) << what << ": " << err.text();
      break;
    case Want::wrongType:
      EXPECT_TRUE(err.is(errWrongType)) << what << ": " << err.text();
      EXPECT_FALSE(err.is(errSyntax)) << what << ": " << err.text();
      break;
  }
}

// Only one JSON value, with only space, tab, CR or LF around it, is valid; everything inside a
// string except raw control characters, quotes and bad escapes is accepted.
TEST(JsonValidateTest, AcceptsExactlyOneValueSurroundedOnlyByJsonWhiteSpace) {
  struct Case {
    std::string text;
    Want want;
  } cases[] = {
      {"{}", Want::ok},
      {"[]", Want::ok},
      {" \t\r\n{\"a\" : [1, -2.5e+3, true, false, null, \"x\"]}\n\t ", Want::ok},
      {"0", Want::ok},
      {"-0", Want::ok},
      {"1E5", Want::ok},
      {"1.5e-3", Want::ok},
      {"\"\"", Want::ok},
      {"\"\x7f \xff \xed\xa0\x80\"", Want::ok},  // DEL and invalid UTF-8 are string content
      {"\"\\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u12aF\"", Want::ok},
      {"", Want::syntax},
      {" \n\t\r ", Want::syntax},
      {"\xef\xbb\xbf{}", Want::syntax},  // byte-order mark
      {" \xef\xbb\xbf{}", Want::syntax},
      {"{} x", Want::syntax},
      {"{}{}", Want::syntax},
      {"1 2", Want::syntax},
      {"{}\0"s, Want::syntax},
      {"\f{}", Want::syntax},  // form feed is not JSON white space
      {"{", Want::syntax},
      {"[1,]", Want::syntax},
      {"[1 2]", Want::syntax},
      {"{\"a\"}", Want::syntax},
      {"{\"a\":1,}", Want::syntax},
      {"{,}", Want::syntax},
      {"{1:2}", Want::syntax},
      {"[}", Want::syntax},
      {"{]", Want::syntax},
      {"01", Want::syntax},
      {"1.", Want::syntax},
      {".5", Want::syntax},
      {"-", Want::syntax},
      {"+1", Want::syntax},
      {"1e", Want::syntax},
      {"1e+", Want::syntax},
      {"tru", Want::syntax},
      {"trUe", Want::syntax},
      {"nulll", Want::syntax},
      {"\"abc", Want::syntax},
      {"\"a\tb\"", Want::syntax},  // raw control character in a string
      {"\"a\0b\""s, Want::syntax},
      {"\"\\x\"", Want::syntax},
      {"\"\\u12G4\"", Want::syntax},
      {"\"\\u12\"", Want::syntax},
      {"\"\\", Want::syntax},
      {"'a'", Want::syntax},
  };
  // quote renders each text in printable form, since some texts hold NUL, control or non-UTF-8
  // bytes.
  for (const auto& c : cases) expectOutcome(validate(c.text), c.want, quote(c.text));
}

// Depth counts every array and object level. maxDepth/2 repeats of "[{\"k\":" give maxDepth
// levels, and an inner "[]" adds one more. An unclosed text deeper than maxDepth fails as too deep
// before the end is reached, while one at maxDepth is only a syntax error.
TEST(JsonValidateTest, AcceptsTenThousandLevelsAndRefusesOneMore) {
  struct Case {
    std::string text;
    Want want;
  } cases[] = {
      {nested(maxDepth, "[", "]"), Want::ok},
      {nested(maxDepth + 1, "[", "]"), Want::tooDeep},
      {nested(maxDepth, "{\"a\":", "}", "1"), Want::ok},
      {nested(maxDepth + 1, "{\"a\":", "}", "1"), Want::tooDeep},
      {nested(maxDepth / 2, "[{\"k\":", "}]", "1"), Want::ok},        // 10000 levels mixed
      {nested(maxDepth / 2, "[{\"k\":", "}]", "[]"), Want::tooDeep},  // 10001
      {nested(maxDepth + 1, "[", ""), Want::tooDeep},                 // never closed
      {nested(100000, "[", ""), Want::tooDeep},
      {nested(maxDepth, "[", ""), Want::syntax},
  };
  // The texts run to tens of thousands of bytes, so only their first 20 go into a failure message.
  for (const auto& c : cases) expectOutcome(validate(c.text), c.want, c.text.substr(0, 20));
}

// The record of a daemon message, as the link reads it.
struct Record {
  // Each field starts at a sentinel that no case writes, so comparing with a default Record shows
  // which fields a read touched.
  std::string type = "T0";
  int64_t id = -1;
  bool flag = false;
  std::string result = "R0";
  // Set by the "error" object field when that member holds an object; a null "error" leaves or
  // makes it false.
  bool hasError = false;
  std::string code = "C0";
  std::string message = "M0";

  // Binds a fresh Field list to this object's members on each call, so the pointers stay valid
  // only for this readRecord call. Members of "error" are read through errorFields.
  Error read(std::string_view text) {
    const Field errorFields[] = {json::text("code", &code), json::text("message", &message)};
    const Field fields[] = {json::text("type", &type), json::integer("id", &id),
                            json::boolean("flag", &flag), json::raw("result", &result),
                            json::object("error", &hasError, errorFields)};
    return readRecord(text, fields);
  }
  // Lets EXPECT_EQ compare a whole record, and operator<< below prints one when a comparison
  // fails.
  bool operator==(const Record&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Record& r) {
  return os << "{type=" << r.type << " id=" << r.id << " flag=" << r.flag << " result=" << r.result
            << " hasError=" << r.hasError << " code=" << r.code << " message=" << r.message << "}";
}

// Returns a default Record changed by edit; edit is a plain function pointer, so the lambdas
// passed to it capture nothing.
Record with(void (*edit)(Record&)) {
  Record r;
  edit(r);
  return r;
}

// Each case gives the read's expected outcome and the record afterwards. A wrong type skips only
// its own member: the others are still applied, but the read still fails. A syntax error anywhere
// applies nothing.
TEST(JsonReadRecordTest, AppliesMembersByTheRules) {
  const Record untouched;
  struct Case {
    std::string name;
    std::string text;
    Want want;
    Record record;
  } cases[] = {
      {"every field",
       R"({"type":"result","id":7,"flag":true,"result":{"a" : [1, 2]},"error":{"code":"c","message":"m"}})",
       Want::ok, with([](Record& r) {
         // The comma operator chains the assignments into one statement.
         r.type = "result", r.id = 7, r.flag = true, r.result = R"({"a" : [1, 2]})";
         r.hasError = true, r.code = "c", r.message = "m";
       })},
      {"top-level null sets nothing", " null ", Want::ok, untouched},
      {"top-level array", R"([{"type":"x"}])", Want::wrongType, untouched},
      {"top-level string", R"("type")", Want::wrongType, untouched},
      {"top-level number", "5", Want::wrongType, untouched},
      {"empty object", "{}", Want::ok, untouched},
      {"unknown members are ignored", R"({"zzz":[1,{"type":2}],"typ":"x","type":"a"})", Want::ok,
       with([](Record& r) { r.type = "a"; })},
      {"last of several wins", R"({"type":"a","TYPE":"b","id":1,"id":2})", Want::ok,
       with([](Record& r) { r.type = "b", r.id = 2; })},
      {"null leaves fields as they were", R"({"type":"a","type":null,"id":null,"flag":null})",
       Want::ok, with([](Record& r) { r.type = "a"; })},
      {"null raw holds null", R"({"result":null})", Want::ok,
       with([](Record& r) { r.result = "null"; })},
      {"raw holds the exact bytes of a string", R"({"result" : "a\u0041" })", Want::ok,
       with([](Record& r) { r.result = R"("a\u0041")"; })},
      {"wrong type leaves its field and applies the others", R"({"id":"1","type":"a","flag":true})",
       Want::wrongType, with([](Record& r) { r.type = "a", r.flag = true; })},
      {"an earlier wrong type still fails the read", R"({"id":"x","id":5})", Want::wrongType,
       with([](Record& r) { r.id = 5; })},
      {"text takes only strings", R"({"type":5})", Want::wrongType, untouched},
      {"text refuses objects", R"({"type":{}})", Want::wrongType, untouched},
      {"text refuses booleans", R"({"type":true})", Want::wrongType, untouched},
      {"boolean refuses numbers", R"({"flag":1})", Want::wrongType, untouched},
      {"boolean refuses strings", R"({"flag":"true"})", Want::wrongType, untouched},
      {"integer refuses strings", R"({"id":"1"})", Want::wrongType, untouched},
      {"int64 maximum", R"({"id":9223372036854775807})", Want::ok,
       with([](Record& r) { r.id = INT64_MAX; })},
      {"int64 minimum", R"({"id":-9223372036854775808})", Want::ok,
       with([](Record& r) { r.id = INT64_MIN; })},
      {"minus zero", R"({"id":-0})", Want::ok, with([](Record& r) { r.id = 0; })},
      {"above int64", R"({"id":9223372036854775808,"type":"a"})", Want::wrongType,
       with([](Record& r) { r.type = "a"; })},
      {"below int64", R"({"id":-9223372036854775809})", Want::wrongType, untouched},
      {"fraction", R"({"id":1.0})", Want::wrongType, untouched},
      {"exponent", R"({"id":1e2})", Want::wrongType, untouched},
      {"upper-case exponent", R"({"id":1E2})", Want::wrongType, untouched},
      {"nested record", R"({"error":{"message":"m","zzz":1}})", Want::ok,
       with([](Record& r) { r.hasError = true, r.message = "m"; })},
      {"null record is absent", R"({"error":null})", Want::ok, untouched},
      {"null after a record makes it absent", R"({"error":{"code":"c"},"error":null})", Want::ok,
       with([](Record& r) { r.code = "c"; })},
      {"record of the wrong type", R"({"error":"boom","type":"error"})", Want::wrongType,
       with([](Record& r) { r.type = "error"; })},
      {"wrong type inside a record", R"({"error":{"code":5,"message":"m"}})", Want::wrongType,
       with([](Record& r) { r.hasError = true, r.message = "m"; })},
      {"nested members match case-insensitively", R"({"ERROR":{"Code":"c"}})", Want::ok,
       with([](Record& r) { r.hasError = true, r.code = "c"; })},
      {"escaped member names", R"({"\u0074ype":"a","i\u0064":3})", Want::ok,
       with([](Record& r) { r.type = "a", r.id = 3; })},
      // Nothing of an invalid text is used, however far it gets.
      {"syntax error after good members", R"({"type":"a","id":})", Want::syntax, untouched},
      {"data after the object", R"({"type":"a"} {"type":"b"})", Want::syntax, untouched},
      {"byte-order mark", "\xef\xbb\xbf{\"type\":\"a\"}", Want::syntax, untouched},
      {"empty", "", Want::syntax, untouched},
      {"unterminated", R"({"type":"a")", Want::syntax, untouched},
      {"too deep in an unknown member", R"({"type":"a","zzz":)" + nested(maxDepth, "[", "]") + "}",
       Want::tooDeep, untouched},
      {"deepest allowed in an unknown member",
       R"({"type":"a","zzz":)" + nested(maxDepth - 1, "[", "]") + "}", Want::ok,
       with([](Record& r) { r.type = "a"; })},
  };
  // A new Record per case starts every field at its sentinel.
  for (const auto& c : cases) {
    Record r;
    expectOutcome(r.read(c.text), c.want, c.name);
    // The record is checked even for failed reads, so partial application after a wrong type and
    // no application after a syntax error are both tested.
    EXPECT_EQ(r, c.record) << c.name;
  }
}

// A member name matches "session_kind" after unescaping when each character folds under simple
// case folding onto the expected one. Only letters that fold onto that exact ASCII letter match;
// punctuation and length must be identical.
TEST(JsonReadRecordTest, MatchesNamesUnderSimpleCaseFolding) {
  struct Case {
    std::string member;  // as written in the message, between the quotes
    bool matches;
  } cases[] = {
      {"session_kind", true},
      {"SESSION_KIND", true},
      {"Session_Kind", true},
      {"\xc5\xbf"
       "ession_kind",
       true},                                    // U+017F LONG S
      {"\\u017fe\\u017f\\u017fion_kind", true},  // the same, escaped
      {"session_\xe2\x84\xaa"
       "ind",
       true},  // U+212A KELVIN SIGN
      {"session_\\u212Aind", true},
      {"\\u0053ESSION_KIND", true},  // an escaped ASCII letter
      {"\xe2\x84\xaa"
       "ession_kind",
       false},  // KELVIN SIGN is no s
      {"session_\xc5\xbf"
       "ind",
       false},                         // LONG S is no k
      {"sess\xc4\xb0on_kind", false},  // U+0130 has no simple folding onto i
      {"sess\xc4\xb1on_kind", false},  // U+0131 dotless i
      {"sessionkind", false},
      {"session-kind", false},
      {"session kind", false},
      {"session_kin", false},
      {"session_kinds", false},
      {"session_kind ", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::string got = "unset";
    const Field fields[] = {text("session_kind", &got)};
    // Unmatched names are ignored rather than refused, so the read succeeds either way and only
    // got shows whether the name matched.
    ASSERT_TRUE(readRecord("{\"" + c.member + "\":\"set\"}", fields).ok()) << c.member;
    EXPECT_EQ(got, c.matches ? "set" : "unset") << c.member;
  }
}

// Each case text goes between the quotes of a member value. The result is UTF-8 in which escapes
// are decoded, a valid surrogate pair becomes one character, and unpaired surrogates and invalid
// bytes become U+FFFD.
TEST(JsonReadRecordTest, UnescapesStrings) {
  struct Case {
    std::string json;  // between the quotes
    std::string want;
  } cases[] = {
      {R"(plain)", "plain"},
      {R"(\" \\ \/ \b \f \n \r \t)", "\" \\ / \b \f \n \r \t"},
      {R"(\u0000)", "\0"s},
      {R"(\u00e9\u00C9)", "\xc3\xa9\xc3\x89"},
      {R"(\u20ac)", "\xe2\x82\xac"},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},  // a surrogate pair is one character
      {R"(\uDBFF\uDFFF)", "\xf4\x8f\xbf\xbf"},
      {R"(\ud83d)", "\xef\xbf\xbd"},  // unpaired high surrogate
      {R"(\ude00)", "\xef\xbf\xbd"},  // unpaired low surrogate
      {R"(\ude00\ud83d)", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"(\ud83dx)", "\xef\xbf\xbdx"},
      {R"(\ud83d\u0041)",
       "\xef\xbf\xbd"
       "A"},
      {R"(\ud83d\ud83d\ude00)", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"(\ud800\n)", "\xef\xbf\xbd\n"},
      {"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},  // each invalid byte is one U+FFFD
      {"\xe0\xff", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // encoded surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
      {"\xe2\x82x", "\xef\xbf\xbd\xef\xbf\xbdx"},  // truncated sequence
      {"\xe6\x97\xa5\xd1\x88\xfa", "\xe6\x97\xa5\xd1\x88\xef\xbf\xbd"},
      {"\x81", "\xef\xbf\xbd"},
      {"\xe2\x80\xa8<&>\x7f", "\xe2\x80\xa8<&>\x7f"},  // reading escapes nothing
  };
  for (const auto& c : cases) {
    std::string got;
    const Field fields[] = {text("s", &got)};
    // The bytes go in unquoted, so raw invalid UTF-8 reaches the string scanner as it is.
    ASSERT_TRUE(readRecord("{\"s\":\"" + c.json + "\"}", fields).ok()) << c.json;
    EXPECT_EQ(got, c.want) << c.json;
  }
}

// readString returns the unescaped text only when raw is exactly one JSON string; any other value,
// a second value or a malformed string gives nullopt.
TEST(JsonReadStringTest, UnescapesAStringAndRefusesEverythingElse) {
  struct Case {
    std::string raw;
    std::optional<std::string> want;
  } cases[] = {
      {R"("h1")", "h1"},
      {R"("")", ""},
      {R"("a\"b\\c\u00e9\ud83d\ude00")", "a\"b\\c\xc3\xa9\xf0\x9f\x98\x80"},
      {R"("\ud83d")", "\xef\xbf\xbd"},  // as readRecord: an unpaired surrogate is U+FFFD
      {"\"a\xff\"", "a\xef\xbf\xbd"},
      {"null", std::nullopt},
      {"7", std::nullopt},
      {"[\"h1\"]", std::nullopt},
      {"{\"v\":\"h1\"}", std::nullopt},
      {"", std::nullopt},
      {"\"", std::nullopt},           // cut short
      {"\"a\\\"", std::nullopt},      // ends inside an escape
      {"\"a\" \"b\"", std::nullopt},  // two values
      {"\"a\"}", std::nullopt},
      {"\"\\x\"", std::nullopt},  // not a JSON escape
  };
  for (const Case& c : cases) EXPECT_EQ(readString(c.raw), c.want) << c.raw;
}

// The block scans stop at the right byte wherever it falls in a block.
TEST(JsonReadRecordTest, UnescapesAtEveryPositionOfLongStrings) {
  // For each length below 40 and each special sequence, the special sits at every offset between
  // 'a' and 'b' padding. For example len 2, at 1 with "\\n" reads "a\\nb" and expects "a", a
  // newline, then "b".
  for (size_t len = 0; len < 40; ++len) {
    for (const auto& [special, want] : {std::pair<std::string, std::string>{R"(\n)", "\n"},
                                        {"\xff", "\xef\xbf\xbd"},
                                        {"\xc3\xa9", "\xc3\xa9"},
                                        {R"(\u00e9)", "\xc3\xa9"},
                                        {R"(\")", "\""}}) {
      for (size_t at = 0; at <= len; ++at) {
        const std::string json = std::string(at, 'a') + special + std::string(len - at, 'b');
        std::string got;
        const Field fields[] = {text("s", &got)};
        ASSERT_TRUE(readRecord("{\"s\":\"" + json + "\"}", fields).ok()) << json;
        EXPECT_EQ(got, std::string(at, 'a') + want + std::string(len - at, 'b')) << json;
      }
    }
  }
}

TEST(JsonReadFieldMapTest, KeepsNamesUnescapedAndValuesExact) {
  auto [m, err] = readFieldMap(
      R"({ "b" : [1, 2] , "a":"x\u0041", "c": {"k" : null},
           "b": true, "\u0061b":-1.5e3 , "a\u00e9" : "\ud83d", "B":{} })");
  ASSERT_TRUE(err.ok()) << err.text();
  const std::vector<FieldMap::Entry> want = {
      {"B", "{}"},   {"a", R"("x\u0041")"},    {"ab", "-1.5e3"}, {"a\xc3\xa9", R"("\ud83d")"},
      {"b", "true"}, {"c", R"({"k" : null})"},
  };
  // Iterating the map yields Entry pairs in sorted order.
  EXPECT_EQ(std::vector<FieldMap::Entry>(m.begin(), m.end()), want);
  EXPECT_EQ(m.size(), want.size());
  ASSERT_TRUE(m.find("ab").has_value());
  EXPECT_EQ(*m.find("ab"), "-1.5e3");
  // find compares bytes exactly, unlike the case-folding match readRecord uses.
  EXPECT_EQ(m.find("A"), std::nullopt);  // names keep their case
  EXPECT_EQ(m.find("d"), std::nullopt);
  EXPECT_EQ(m.find(""), std::nullopt);
}

// Whether written escaped or plain, a repeated name leaves one entry holding its last value.
TEST(JsonReadFieldMapTest, RepeatedNamesKeepTheLastValueEscapedOrNot) {
  struct Case {
    std::string text;
    std::string want;  // the value of "a"
  } cases[] = {
      {R"({"a":1,"a":2,"a":3})", "3"},
      {R"({"\u0061":1,"a":2})", "2"},
      {R"({"a":1,"\u0061":2})", "2"},
      {R"({"a":1,"b":0,"a":2,"b":0})", "2"},
  };
  for (const auto& c : cases) {
    auto [m, err] = readFieldMap(c.text);
    ASSERT_TRUE(err.ok()) << c.text;
    ASSERT_TRUE(m.find("a").has_value()) << c.text;
    EXPECT_EQ(*m.find("a"), c.want) << c.text;
    size_t named = 0;
    // Counts entries named "a" to prove duplicates are merged, not just shadowed by find.
    for (const auto& [name, value] : m) named += name == "a";
    EXPECT_EQ(named, 1u) << c.text;
  }
}

TEST(JsonReadFieldMapTest, NamesWithInvalidUtf8AreTheirReplacementText) {
  // Written out, "\xff" and "\ufffd" are the same name; read in, they must be
  // one member too, or a re-written message would hold the name twice.
  struct Case {
    std::string text;
    std::vector<FieldMap::Entry> want;
  } cases[] = {
      {"{\"a\xff\":1}", {{"a\xef\xbf\xbd", "1"}}},
      {"{\"\xff\":1,\"\\ufffd\":2}", {{"\xef\xbf\xbd", "2"}}},
      {"{\"\xef\xbf\xbd\":1,\"\xc0\":2}", {{"\xef\xbf\xbd", "2"}}},
      {"{\"\xc3\xa9\":1}", {{"\xc3\xa9", "1"}}},  // valid UTF-8 is kept as it is
  };
  for (const auto& c : cases) {
    auto [m, err] = readFieldMap(c.text);
    ASSERT_TRUE(err.ok()) << quote(c.text);
    EXPECT_EQ(std::vector<FieldMap::Entry>(m.begin(), m.end()), c.want) << quote(c.text);
  }
}

// Only an object or null is accepted at the top; null and every failed read give an empty map. The
// top object counts as the first depth level, so maxDepth - 1 nested arrays inside it are the
// limit.
TEST(JsonReadFieldMapTest, TopLevelMustBeAnObjectOrNull) {
  struct Case {
    std::string text;
    Want want;
  } cases[] = {
      {"null", Want::ok},
      {" {} ", Want::ok},
      {"[]", Want::wrongType},
      {"\"a\"", Want::wrongType},
      {"1", Want::wrongType},
      {"", Want::syntax},
      {"nul", Want::syntax},
      {"{\"a\":1", Want::syntax},
      {"{\"a\":1} 1", Want::syntax},
      {"\xef\xbb\xbf{}", Want::syntax},
      {"{\"a\":" + nested(maxDepth - 1, "[", "]") + "}", Want::ok},  // the object is level one
      {"{\"a\":" + nested(maxDepth, "[", "]") + "}", Want::tooDeep},
  };
  for (const auto& c : cases) {
    auto [m, err] = readFieldMap(c.text);
    expectOutcome(err, c.want, c.text.substr(0, 20));
    if (c.want != Want::ok) {
      EXPECT_TRUE(m.empty()) << c.text.substr(0, 20);
    }
  }
  // .value and .err are the members the structured bindings above unpack.
  EXPECT_TRUE(readFieldMap("null").value.empty());
  EXPECT_EQ(readFieldMap("{\"a\":" + nested(maxDepth - 1, "[", "]") + "}").value.size(), 1u);
}

// A short message lives inside the std::string itself; the views must not.
TEST(JsonReadFieldMapTest, ViewsStayValidWhenTheMapMovesOrIsCopied) {
  // Ten maps come from "{\"a\":1}" (odd i) and ten from the escaped "b" name (even i); both
  // messages are short.
  std::vector<FieldMap> maps;
  for (int i = 0; i < 20; ++i) {
    auto [m, err] = readFieldMap(i % 2 ? R"({"a":1})" : R"({"\u0062":2})");
    ASSERT_TRUE(err.ok());
    maps.push_back(std::move(m));  // the vector regrows and moves the maps
  }
  // maps[1] holds the plain "a" and maps[0] the escaped "b"; the copies are made before the
  // originals are destroyed by clear.
  FieldMap copy = maps[1];
  FieldMap copyEscaped;
  copyEscaped = maps[0];
  maps.clear();
  ASSERT_TRUE(copy.find("a").has_value());
  EXPECT_EQ(*copy.find("a"), "1");
  ASSERT_TRUE(copyEscaped.find("b").has_value());
  EXPECT_EQ(*copyEscaped.find("b"), "2");
  // Moves the map and then reassigns its source, so the moved map must not depend on anything left
  // in the source.
  FieldMap moved = std::move(copyEscaped);
  copyEscaped = FieldMap();
  EXPECT_EQ(moved.entries()[0].first, "b");
  EXPECT_EQ(moved.entries()[0].second, "2");
}

// Whatever the message's shape, the map holds at most three times the
// message, the message included.
TEST(JsonReadFieldMapTest, HoldsAtMostThreeTimesItsMessageWhateverTheShape) {
  // Builds an object of n members from member(i), with a comma before every member but the first.
  auto repeat = [](size_t n, auto member) {
    std::string s = "{";
    for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + member(i);
    return s + "}";
  };
  struct Case {
    std::string name;
    std::string text;
    size_t members;
  } cases[] = {
      {"one name repeated", repeat(200000, [](size_t) { return std::string(R"("a":0)"); }), 1},
      {"empty names", repeat(200000, [](size_t) { return std::string(R"("":0)"); }), 1},
      {"two names alternating",
       repeat(200000, [](size_t i) { return std::string(i % 2 ? R"("b":0)" : R"("a":0)"); }), 2},
      // Three bytes from '#' to '[' (no quotation mark, no backslash).
      {"distinct short names",
       repeat(150000,
              [](size_t i) {
                // Writes i as three base-57 digits from '#' up to '['; 57 cubed is 185193, above
                // 150000, so every name is distinct. For example i = 58 gives "$$#".
                std::string n(3, 'a');
                for (size_t k = 0, v = i; k < 3; ++k, v /= 57)
                  n[k] = static_cast<char>('#' + v % 57);
                return "\"" + n + "\":0";
              }),
       150000},
      {"distinct escaped names",
       repeat(100000, [](size_t i) { return "\"\\n" + std::to_string(i) + "\":1"; }), 100000},
      {"deep values",
       repeat(50,
              [](size_t i) {
                return "\"d" + std::to_string(i) + "\":" + nested(maxDepth - 1, "[", "]");
              }),
       50},
      {"one large value", "{\"v\":\"" + std::string(1 << 20, 'v') + "\"}", 1},
  };
  for (const auto& c : cases) {
    auto [m, err] = readFieldMap(c.text);
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.text();
    EXPECT_EQ(m.size(), c.members) << c.name;
    // The bound covers the message copy, the names and the bookkeeping, with 64 bytes of slack for
    // tiny messages.
    EXPECT_LE(m.heldBytes(), 3 * c.text.size() + 64) << c.name;
  }
  // The last of a repeated name wins, across the list's clean-ups too.
  auto [m, err] = readFieldMap(repeat(100001, [](size_t i) {
    return "\"" + std::string(i % 3 ? "a" : "b") + "\":" + std::to_string(i);
  }));
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(*m.find("a"), "100000");
  EXPECT_EQ(*m.find("b"), "99999");
}

// Maps whose packed buffers go round through a pool, as the reader's do: each
// holds exactly its own members (nothing of the message before), within the
// same bound, whatever came before it.
TEST(JsonReadFieldMapTest, RecycledStoresHoldOnlyTheirOwnMembers) {
  // The pool is built with 3 and largest, and its kept bytes are checked against their product.
  constexpr size_t largest = 1 << 20;
  BufferPool stores(3, largest);
  const std::string big(largest - 4096, 'b');
  const std::string messages[] = {
      "{\"v\":\"" + big + "\",\"id\":1}",
      "{\"v\":\"" + big + "x\",\"id\":2}",               // a little larger
      "{\"v\":\"" + std::string(16 << 20, 'h') + "\"}",  // above what the pool keeps
      R"({"a":"short","\u0041":1})",
      "{\"v\":\"" + big.substr(0, 1000) + "\"}",  // a larger buffer is in the pool
      R"({"z":[]})",
      "{}",
      "null",
      "{\"v\":\"" + big + "\",\"id\":3}",
  };
  for (const std::string& text : messages) {
    // The same text read without a pool gives the expected entries for comparison.
    auto [want, werr] = readFieldMap(text);
    ASSERT_TRUE(werr.ok()) << werr.text();
    // Reads with an empty field list and stores taken from the pool.
    auto [m, err] = readFieldMap(text, {}, &stores);
    ASSERT_TRUE(err.ok()) << err.text();
    const std::string what = text.substr(0, 20);
    ASSERT_EQ(m.size(), want.size()) << what;
    for (size_t i = 0; i < m.size(); ++i) {
      EXPECT_EQ(m.at(i), want.at(i)) << what;
    }
    EXPECT_LE(m.heldBytes(), 3 * text.size() + 64) << what;
    // releaseStore empties the map and hands its store back to the pool for the next message, so
    // leftovers from a larger earlier message would show up in the comparisons above.
    stores.give(std::move(m).releaseStore());
    EXPECT_TRUE(m.empty());
    EXPECT_LE(stores.keptBytes(), 3 * largest) << what;
  }
  EXPECT_GT(stores.kept(), 0u);
}

// A map read from a buffer takes the buffer itself when it fits the map's
// bound, and otherwise a copy; a failed read leaves the buffer alone.
TEST(JsonReadFieldMapTest, TakesTheMessagesBufferOnlyWhenItFitsTheBound) {
  // The buffer counts as taken when its capacity is zero after the read; a failed read, an empty
  // object or a buffer far larger than the message leaves it untouched.
  struct Case {
    const char* name;
    std::string text;
    size_t capacity;  // of the buffer the message is in
    bool ok, taken;
  } cases[] = {
      {"a bundle in a buffer of its size", R"({"type":"event","v":[1,2,3]})", 0, true, true},
      {"a small message in a large buffer", R"({"type":"event"})", 1 << 20, true, false},
      {"invalid", R"({"type":)", 0, false, false},
      {"no members", "{}", 0, true, false},
  };
  BufferPool stores(2, 1 << 20);
  for (const Case& c : cases) {
    ByteBuffer message;
    // A capacity of 0 reserves nothing beyond what append needs, so the buffer is close to the
    // message's size.
    message.reserve(c.capacity);
    message.append(c.text);
    const char* const data = message.data();
    auto [m, err] = readFieldMap(message, {}, &stores);
    EXPECT_EQ(err.ok(), c.ok) << c.name;
    EXPECT_EQ(message.capacity() == 0, c.taken) << c.name;
    if (!c.taken) {
      EXPECT_EQ(message.view(), c.text) << c.name;
    }
    if (!c.ok) continue;
    auto [want, werr] = readFieldMap(c.text);
    ASSERT_EQ(m.size(), want.size()) << c.name;
    for (size_t i = 0; i < m.size(); ++i) EXPECT_EQ(m.at(i), want.at(i)) << c.name;
    EXPECT_LE(m.heldBytes(), 3 * c.text.size() + 64) << c.name;
    // The buffer handed back is the message's own when it was taken.
    ByteBuffer back = std::move(m).releaseStore();
    if (c.taken) {
      EXPECT_EQ(back.data(), data) << c.name;
    }
  }
}

// The message is 200013 bytes. Each name becomes 300001 bytes once every invalid byte is replaced,
// which is below twice the message alone but 600002 bytes together, so the second name pushes the
// names past the bound.
TEST(JsonReadFieldMapTest, NamesThatGrowPastTwiceTheMessageAreRefused) {
  // Each byte that is not UTF-8 becomes a three-byte U+FFFD.
  const std::string text =
      "{\"" + std::string(100000, '\xff') + "x\":0,\"" + std::string(100000, '\xfe') + "y\":0}";
  EXPECT_TRUE(readFieldMap(text).err.is(errTooLarge));
  // A few such bytes are no matter.
  EXPECT_TRUE(readFieldMap("{\"\xff\xff\":0}").err.ok());
}

// A record field named by thousands of members: the last value wins and a
// wrong type anywhere fails the read, as with a few.
TEST(JsonReadRecordTest, ManyMembersOfOneFieldReadAsAFewDo) {
  // 5000 members named "n"; good ends with a final n of 5000, and bad ends with a string n
  // followed by n of 7.
  std::string text = "{";
  for (int i = 0; i < 5000; ++i) text += "\"n\":" + std::to_string(i) + ",";
  std::string good = text + "\"n\":5000}";
  int64_t n = 0;
  const Field fields[] = {integer("n", &n)};
  EXPECT_TRUE(readRecord(good, fields).ok());
  EXPECT_EQ(n, 5000);
  // readFieldMap given fields both collects the map and checks the typed fields, so it fails the
  // same way readRecord does.
  auto [m, err] = readFieldMap(good, fields);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(*m.find("n"), "5000");
  std::string bad = text + "\"n\":\"x\",\"n\":7}";
  n = 0;
  // The string member fails the read, but the later 7 is still applied, as with a few members.
  EXPECT_TRUE(readRecord(bad, fields).is(errWrongType));
  EXPECT_EQ(n, 7);
  EXPECT_TRUE(readFieldMap(bad, fields).err.is(errWrongType));
}

}  // namespace
}  // namespace omrel::json
