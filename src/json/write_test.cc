/*
 * Tests the JSON writer: string escaping, compaction and refusal of raw values, merging a field
 * map with dropped and set members into both std::string and ByteBuffer, sorted objects, and
 * members that must be in ascending order. Most cases start out with "keep" so that appending is
 * checked, and so is the rule that a refusal leaves out unchanged. Two tests slide special bytes
 * across every offset of a block, because the writer scans whole blocks at a time. The second
 * compares its results with a byte-by-byte reference compaction.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytebuf.h"
#include "base/quote.h"
#include "json/json.h"

namespace omrel::json {
namespace {

using namespace std::string_literals;

// Concatenates parts (g++ 12 warns falsely, -Wrestrict, on some chains of +).
std::string join(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s += p;
  return s;
}

TEST(JsonWriteStringTest, EscapesExactlyTheListedCharacters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text / slash", R"("plain text / slash")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\0\x01\x1f"s, R"("\u0000\u0001\u001f")"},
      {"\x0b", R"("\u000b")"},
      {"<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
      {"\x7f", "\"\x7f\""},  // DEL as it is
      {"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},  // U+202A is no line separator
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},  // truncated at the end
      {"\xe2\x80", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    // The leading "keep" shows that writeString appends rather than replaces.
    std::string out = "keep";
    writeString(c.in, out);
    EXPECT_EQ(out, "keep" + c.want) << quote(c.in);
  }
}

// The block scans must stop at the right byte wherever it falls in a block.
TEST(JsonWriteStringTest, EscapesAtEveryPositionOfLongStrings) {
  const std::pair<std::string, std::string> specials[] = {{"<", R"(\u003c)"},
                                                          {"\"", R"(\")"},
                                                          {"\n", R"(\n)"},
                                                          {"\xff", R"(\ufffd)"},
                                                          {"\xe2\x80\xa8", R"(\u2028)"},
                                                          {"\xc3\xa9", "\xc3\xa9"}};
  // For each length below 40, each special sits at every position from 0 to len. For example, len
  // 3 with at 1 gives "a", the special, then "bb".
  for (size_t len = 0; len < 40; ++len) {
    for (const auto& [special, want] : specials) {
      for (size_t at = 0; at <= len; ++at) {
        const std::string in = std::string(at, 'a') + special + std::string(len - at, 'b');
        std::string out;
        writeString(in, out);
        EXPECT_EQ(out, join({"\"", std::string(at, 'a'), want, std::string(len - at, 'b'), "\""}))
            << quote(in);
      }
    }
  }
}

// White space between tokens is dropped, while white space inside strings stays ("x  y"). Escapes
// are copied as written, and invalid UTF-8 is copied too, unlike writeString, which replaces it.
TEST(JsonWriteRawTest, CompactsAndEscapesButCopiesEverythingElse) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"1", "1"},
      {" \r\n\t-1.5E+3 \n", "-1.5E+3"},
      {"[ ]", "[]"},
      {"{ }", "{}"},
      {"{\n  \"a\" : [ 1 , 2 ,\n\t{ \"b c\" : \"x  y\\n \\\"q\\\" <&>\" } ] ,\r\n  \"d\" :null\n}",
       R"({"a":[1,2,{"b c":"x  y\n \"q\" \u003c\u0026\u003e"}],"d":null})"},
      // Escape sequences stay as they were written, upper-case hex included.
      {R"([ "\u003C\/\u00E9\ud83d\ude00\ud800" ])", R"(["\u003C\/\u00E9\ud83d\ude00\ud800"])"},
      // Invalid UTF-8 and DEL are copied; only U+2028 and U+2029 are escaped.
      {"[\"\xff\xe2\x80\x7f\xe2\x80\xa8\xe2\x80\xa9\xe2\x82\xac\"]",
       "[\"\xff\xe2\x80\x7f\\u2028\\u2029\xe2\x82\xac\"]"},
      {"\"\xe2\"", "\"\xe2\""},
      {"\"\xe2\x80\"", "\"\xe2\x80\""},
      {R"({"<>": "&" })", R"({"\u003c\u003e":"\u0026"})"},
      {"[true ,false, null ]", "[true,false,null]"},
  };
  for (const auto& c : cases) {
    std::string out = "keep";
    ASSERT_TRUE(writeRaw(c.in, out).ok()) << quote(c.in);
    EXPECT_EQ(out, "keep" + c.want) << quote(c.in);
    // The compacted output must itself be valid JSON.
    EXPECT_TRUE(validate(c.want).ok()) << quote(c.want);
  }
}

TEST(JsonWriteRawTest, RefusesWhatIsNotOneCompleteValue) {
  // maxDepth+1 levels must be refused, while exactly maxDepth (tested below) must pass, which pins
  // the limit from both sides. The too-deep error still counts as errSyntax because it wraps it.
  const std::string deep = std::string(maxDepth + 1, '[') + std::string(maxDepth + 1, ']');
  const std::string cases[] = {
      "",
      "  ",
      "{",
      "[1,]",
      "1 2",
      "\"a",
      R"({"a":1}})",
      "\xef\xbb\xbf"
      "1",
      "\"a\tb\"",
      R"("\q")",
      "01",
      "nul",
      deep,
      "[1] ]",
      "{\"a\" 1}",
  };
  for (const auto& c : cases) {
    std::string out = "keep";
    const Error err = writeRaw(c, out);
    EXPECT_TRUE(err.is(errSyntax)) << quote(c.substr(0, 20));
    // A refused value must leave the earlier contents of out untouched.
    EXPECT_EQ(out, "keep") << quote(c.substr(0, 20));
  }
  std::string out;
  const std::string deepest = std::string(maxDepth, '[') + std::string(maxDepth, ']');
  ASSERT_TRUE(writeRaw(deepest, out).ok());
  EXPECT_EQ(out, deepest);
}

// The rules of compaction, one byte at a time, as the reference for the
// block-wise writer. in is valid JSON.
std::string compactByteByByte(std::string_view in) {
  std::string out;
  bool inString = false;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      inString = c == '"';
      out += c;
    } else if (c == '\\') {
      // Copying the backslash with its following byte keeps an escaped quote from ending the
      // string; for \" both bytes are copied and i skips the second.
      out += in.substr(i, 2);
      ++i;
    } else if (c == '"') {
      inString = false;
      out += c;
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (in.substr(i, 3) == "\xe2\x80\xa8") {
      out += "\\u2028";
      i += 2;
    } else if (in.substr(i, 3) == "\xe2\x80\xa9") {
      out += "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The writer works on blocks of bytes: every special byte must be handled
// wherever it falls in a block, also when an escape, a string or a multi-byte
// character runs across the end of one.
TEST(JsonWriteRawTest, CompactsLikeTheByteByByteRulesAtEveryOffset) {
  // Each atom puts a hard case at a block edge once padded: escapes and quotes in runs, multi-byte
  // line separators, a 150-space string, and expansions that outgrow the reservation. The 300 '&'
  // become 1800 bytes, well past the room set aside.
  const std::string atoms[] = {
      R"("a\\" )",
      R"("x\"  y\\\"  z")",
      R"("\\\\\\\\" , "  \\" , " \"")",
      "\"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\x94 <&> \xe2\x82\xac\xe2\"",
      "{ \"k\" :\t\"v v\" ,\r\n \"n\" : -1.5e3 , \"t\": [true, false,null ] }",
      join({"\"", std::string(150, ' '), "<", std::string(70, 'x'), " \\\" \""}),
      R"("\u003c\ud83d\ude00\/")",
      "\"\xff\xe2\x80\x7f\"",
      // Escapes that outgrow the room set aside for the output.
      join({"\"", std::string(300, '&'), "\""}),
      [] {
        std::string s = "[\"";
        for (int i = 0; i < 100; ++i) s += "\xe2\x80\xa8 <";
        return s + "\"]";
      }(),
  };
  for (const auto& atom : atoms) {
    // Padding from 0 to 139 moves the atom across block offsets, in three settings: padding as
    // white space to drop, inside a string to keep, and a string of spaces before a comma.
    for (size_t pad = 0; pad < 140; ++pad) {
      for (const std::string& in : {join({"[", std::string(pad, ' '), atom, "\n ]"}),
                                    join({"[\"", std::string(pad, 'p'), "\",", atom, "]"}),
                                    join({"[\"", std::string(pad, ' '), "\"   ,\n", atom, "]"})}) {
        // The input is validated first, so a failure here blames the input rather than the
        // compaction.
        ASSERT_TRUE(validate(in).ok()) << quote(in);
        std::string out = "keep";
        ASSERT_TRUE(writeRaw(in, out).ok()) << quote(in);
        EXPECT_EQ(out, "keep" + compactByteByByte(in)) << quote(in);
      }
    }
  }
}

TEST(JsonWriteFieldMapTest, WritesTheMapWithMembersLeftOutAndSet) {
  // "id" and "ID" differ only in case, which checks that drop and set match names byte for byte.
  auto [m, err] = readFieldMap(R"({"type": "event", "event": "e", "id": 9, "ID": 1,
                                   "b": [ 1, 2 ], "z": { "k" : "<v>" }})");
  ASSERT_TRUE(err.ok()) << err.text();
  using Set = std::vector<std::pair<std::string_view, std::string_view>>;
  struct Case {
    std::string name;
    std::vector<std::string_view> drop;
    Set set;
    // An empty want marks a refusal, which must satisfy is; for example, set out of order gives
    // errUnsorted.
    std::string want;  // empty: refused
    Error is;
  } cases[] = {
      {"deliver",
       {"id", "event"},
       {{"type", "\"deliver\""}},
       R"({"ID":1,"b":[1,2],"type":"deliver","z":{"k":"\u003cv\u003e"}})",
       {}},
      {"everything",
       {},
       {},
       R"({"ID":1,"b":[1,2],"event":"e","id":9,"type":"event","z":{"k":"\u003cv\u003e"}})",
       {}},
      {"set before, between and after",
       {"b", "z", "id", "event", "type", "ID"},
       {{"A", "1"}, {"c", " [ ] "}, {"zz", "null"}},
       R"({"A":1,"c":[],"zz":null})",
       {}},
      {"drop a name that is not there",
       {"nope"},
       {{"b", "true"}},
       R"({"ID":1,"b":true,"event":"e","id":9,"type":"event","z":{"k":"\u003cv\u003e"}})",
       {}},
      {"set out of order", {}, {{"b", "1"}, {"a", "1"}}, "", errUnsorted},
      {"set with a bad value", {}, {{"a", "[1"}}, "", errSyntax},
  };
  for (const auto& c : cases) {
    std::string out = "keep";
    // The same merge goes into a std::string and into a ByteBuffer, whose undo on failure shrinks
    // an unfilled buffer through resizeForOverwrite.
    const Error e = writeFieldMap(m, c.drop, c.set, out);
    // The same into a buffer that is not filled before it is written.
    ByteBuffer buf;
    buf.append("keep");
    const Error be = writeFieldMap(m, c.drop, c.set, buf);
    if (c.want.empty()) {
      EXPECT_TRUE(e.is(c.is)) << c.name << ": " << e.text();
      // Both refusals must leave "keep" untouched in either output.
      EXPECT_EQ(out, "keep") << c.name;
      EXPECT_TRUE(be.is(c.is)) << c.name << ": " << be.text();
      EXPECT_EQ(buf.view(), "keep") << c.name;
    } else {
      EXPECT_TRUE(e.ok()) << c.name << ": " << e.text();
      EXPECT_EQ(out, "keep" + c.want) << c.name;
      EXPECT_TRUE(be.ok()) << c.name << ": " << be.text();
      EXPECT_EQ(buf.view(), "keep" + c.want) << c.name;
    }
  }
  std::string out;
  // An empty map with nothing set still writes the braces.
  ASSERT_TRUE(writeFieldMap(FieldMap(), {}, {}, out).ok());
  EXPECT_EQ(out, "{}");
  // Escapes make the message outgrow the room taken for it at first.
  auto [escapes, eerr] = readFieldMap("{\"a\":\"" + std::string(5000, '<') + "\"}");
  ASSERT_TRUE(eerr.ok()) << eerr.text();
  out.clear();
  ByteBuffer buf;
  ASSERT_TRUE(writeFieldMap(escapes, {}, {}, out).ok());
  ASSERT_TRUE(writeFieldMap(escapes, {}, {}, buf).ok());
  EXPECT_EQ(out.size(), 5000 * 6 + 8);
  EXPECT_EQ(buf.view(), out);
}

// The names come out in byte order: "" first, "Z" before "a", "a" before "ab", and the two-byte é
// (0xC3...) last.
TEST(JsonWriteObjectTest, WritesCompactlyInByteOrderOfNames) {
  struct Case {
    std::string name;
    Object obj;
    std::string want;
  } cases[] = {
      {"hello request",
       {{"type", "hello"},
        {"id", int64_t{1}},
        {"protocols", Raw{"[ 2 ]"}},
        {"client", "omrel-bridge"}},
       R"({"client":"omrel-bridge","id":1,"protocols":[2],"type":"hello"})"},
      {"empty", {}, "{}"},
      {"prefix first, byte order, upper case before lower",
       {{"b", true}, {"ab", false}, {"a", int64_t{0}}, {"Z", "z"}, {"\xc3\xa9", "e"}, {"", ""}},
       "{\"\":\"\",\"Z\":\"z\",\"a\":0,\"ab\":false,\"b\":true,\"\xc3\xa9\":\"e\"}"},
      {"integer bounds",
       {{"max", INT64_MAX}, {"min", INT64_MIN}},
       R"({"max":9223372036854775807,"min":-9223372036854775808})"},
      {"escaped names and texts", {{"<k>", "a\"b\n"}}, R"({"\u003ck\u003e":"a\"b\n"})"},
  };
  for (const auto& c : cases) {
    std::string out = "keep";
    ASSERT_TRUE(writeObject(c.obj, out).ok()) << c.name;
    EXPECT_EQ(out, "keep" + c.want) << c.name;
  }
}

TEST(JsonWriteObjectTest, ABadRawValueWritesNothing) {
  std::string out = "keep";
  // "a" is already written when "b"'s raw value is refused, so this checks that writeObject cuts
  // out back to where it started.
  const Object obj = {{"a", "fine"}, {"b", Raw{"[1,"}}, {"c", int64_t{3}}};
  EXPECT_TRUE(writeObject(obj, out).is(errSyntax));
  EXPECT_EQ(out, "keep");
}

// A repeated name counts as unsorted. An empty value and one with data after it are both syntax
// errors from appendRaw.
TEST(JsonWriteMembersTest, WritesSortedMembersWithCompactedValues) {
  using Members = std::vector<std::pair<std::string_view, std::string_view>>;
  struct Case {
    std::string name;
    Members members;
    std::string want;  // empty: refused
    Error is;
  } cases[] = {
      {"deliver",
       {{"handover_id", "\"h1\""}, {"tabs", "[ {\"url\" : \"a<b\"} ]"}, {"type", "\"deliver\""}},
       R"({"handover_id":"h1","tabs":[{"url":"a\u003cb"}],"type":"deliver"})",
       {}},
      {"none", {}, "{}", {}},
      {"names escaped", {{"a\"", "1"}, {"a\xe2\x80\xa8", "2"}}, R"({"a\"":1,"a\u2028":2})", {}},
      {"out of order", {{"b", "1"}, {"a", "2"}}, "", errUnsorted},
      {"repeated name", {{"a", "1"}, {"a", "2"}}, "", errUnsorted},
      {"bad value", {{"a", "1"}, {"b", "{"}}, "", errSyntax},
      {"empty value", {{"a", ""}}, "", errSyntax},
      {"value with data after it", {{"a", "1 1"}}, "", errSyntax},
  };
  for (const auto& c : cases) {
    std::string out = "keep";
    const Error err = writeMembers(c.members, out);
    if (c.want.empty()) {
      EXPECT_TRUE(err.is(c.is)) << c.name << ": " << err.text();
      EXPECT_EQ(out, "keep") << c.name;
    } else {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.text();
      EXPECT_EQ(out, "keep" + c.want) << c.name;
    }
  }
}

// The road of a bundle: kept as a field map, written again without "id" and
// "event" and with "type" "deliver".
TEST(JsonWriteMembersTest, AFieldMapIsWrittenAgainAsTheDeliverMessage) {
  auto [m, err] = readFieldMap(R"({
    "type": "event", "event": "browser.session.deliver", "id": 9,
    "handover_id": "h-1",
    "ID": 1, "Event": "kept",
    "windows": [ { "tabs": [ { "url": "https://example.com/?a=1&b=2", "title": "caf\u00e9 <b>" } ] } ]
  })");
  ASSERT_TRUE(err.ok()) << err.text();
  std::vector<std::pair<std::string_view, std::string_view>> members;
  for (const auto& [name, value] : m) {
    if (name == "id" || name == "event") continue;
    // Members carry raw JSON values, so the replacement for "type" must include its own quotation
    // marks.
    members.emplace_back(name, name == "type" ? std::string_view("\"deliver\"") : value);
  }
  std::string out;
  // writeMembers accepts this only because the field map iterates its names in ascending byte
  // order.
  ASSERT_TRUE(writeMembers(members, out).ok());
  EXPECT_EQ(out, R"({"Event":"kept","ID":1,"handover_id":"h-1","type":"deliver",)"
                 R"("windows":[{"tabs":[{"url":"https://example.com/?a=1\u0026b=2",)"
                 R"("title":"caf\u00e9 \u003cb\u003e"}]}]})");
}

}  // namespace
}  // namespace omrel::json
