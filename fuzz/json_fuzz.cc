// The JSON reader in every mode over arbitrary text, and the writer's
// properties on every text the reader accepts:
// - validate, readRecord and readFieldMap agree on what is valid, and an
//   invalid text sets no field;
// - a compacted raw value (writeRaw) is valid, compacts to itself and is the
//   same JSON value as the input (compared structurally, see canonical());
// - an object written from a field map (writeMembers, and writeObject with
//   the same members as Raw values) reads back to the same field map;
// - a string written by writeString reads back unchanged when it was valid
//   UTF-8.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "check.h"
#include "json/json.h"

namespace {

using namespace omrel;

// The structure of a valid JSON text as a sequence of code units, where two
// texts that are the same JSON value up to what the writer may change (white
// space outside strings, an escape in place of a character) give the same
// sequence. Strings keep their exact content: an escape counts as the
// character it stands for only where the writer may introduce it (ASCII and
// U+2028/U+2029); every other escape and every non-ASCII byte stays distinct,
// because the writer copies those as they are. Written independently of the
// reader so that the two check each other. Only called on valid texts.
constexpr char32_t punct = 0x200000;
constexpr char32_t quoteMark = 0x300000;
constexpr char32_t rawByte = 0x10000;
constexpr char32_t otherEscape = 0x20000;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::u32string canonical(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      i++;
      continue;
    }
    if (c != '"') {
      out += punct + static_cast<unsigned char>(c);
      i++;
      continue;
    }
    out += quoteMark;
    i++;
    while (s[i] != '"') {
      const auto b = static_cast<unsigned char>(s[i]);
      if (b == '\\') {
        const char e = s[i + 1];
        i += 2;
        switch (e) {
          case 'b':
            out += U'\b';
            break;
          case 'f':
            out += U'\f';
            break;
          case 'n':
            out += U'\n';
            break;
          case 'r':
            out += U'\r';
            break;
          case 't':
            out += U'\t';
            break;
          case 'u': {
            char32_t v = 0;
            for (int k = 0; k < 4; k++) v = v << 4 | static_cast<char32_t>(hexDigit(s[i + k]));
            i += 4;
            out += (v < 0x80 || v == 0x2028 || v == 0x2029) ? v : otherEscape + v;
            break;
          }
          default:
            out += static_cast<char32_t>(e);
            break;  // " \ /
        }
        continue;
      }
      if (b < 0x80) {
        out += b;
        i++;
      } else if (b == 0xe2 && i + 2 < s.size() && s[i + 1] == '\x80' &&
                 (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
        out += s[i + 2] == '\xa8' ? U'\u2028' : U'\u2029';
        i += 3;
      } else {
        out += rawByte + b;
        i++;
      }
    }
    out += quoteMark;
    i++;
  }
  return out;
}

constexpr int64_t unsetInt = 0x5eed5eed;

struct Record {
  std::string type = "unset", event = "unset", result = "unset";
  int64_t id = unsetInt;
  bool flag = false;
  bool hasError = false;
  std::string code = "unset", message = "unset", inner = "unset";
  int64_t n = unsetInt;
  bool hasNested = false;
  bool nestedFlag = false;

  bool untouched() const {
    return type == "unset" && event == "unset" && result == "unset" && id == unsetInt && !flag &&
           !hasError && code == "unset" && message == "unset" && inner == "unset" &&
           n == unsetInt && !hasNested && !nestedFlag;
  }
};

void checkRecord(std::string_view text, bool valid) {
  Record r;
  const json::Field nested[] = {json::boolean("flag", &r.nestedFlag)};
  const json::Field errorFields[] = {
      json::text("code", &r.code),
      json::text("message", &r.message),
      json::integer("n", &r.n),
      json::raw("inner", &r.inner),
      json::object("nested", &r.hasNested, nested),
  };
  const json::Field fields[] = {
      json::text("type", &r.type),    json::text("event", &r.event),
      json::integer("id", &r.id),     json::boolean("flag", &r.flag),
      json::raw("result", &r.result), json::object("error", &r.hasError, errorFields),
  };
  const Error err = json::readRecord(text, fields);
  if (!valid) {
    FUZZ_CHECK(err.is(json::errSyntax));
    FUZZ_CHECK(r.untouched());
    return;
  }
  FUZZ_CHECK(err.ok() || err.is(json::errWrongType));
  FUZZ_CHECK(!err.is(json::errSyntax));
  // Unescaped text is always valid UTF-8; a raw value is one whole value.
  for (const std::string* t : {&r.type, &r.event, &r.code, &r.message}) {
    FUZZ_CHECK(utf8::valid(*t));
  }
  if (r.result != "unset") FUZZ_CHECK(json::validate(r.result).ok());
  if (r.inner != "unset") FUZZ_CHECK(json::validate(r.inner).ok());
}

void checkCompaction(std::string_view text) {
  std::string compact;
  FUZZ_CHECK(json::writeRaw(text, compact).ok());
  FUZZ_CHECK(json::validate(compact).ok());
  FUZZ_CHECK(canonical(compact) == canonical(text));
  std::string again;
  FUZZ_CHECK(json::writeRaw(compact, again).ok());
  FUZZ_CHECK(again == compact);
  for (char c : compact) FUZZ_CHECK(c != '<' && c != '>' && c != '&');
}

void checkFieldMap(std::string_view text, bool valid) {
  Result<json::FieldMap> m = json::readFieldMap(std::string(text));
  if (!valid) {
    FUZZ_CHECK(!m.err.ok());
    return;
  }
  if (!m.err.ok()) return;  // valid, but not an object or null
  const json::FieldMap& map = m.value;
  for (const auto& [name, value] : map) {
    FUZZ_CHECK(json::validate(value).ok());
    FUZZ_CHECK(utf8::valid(name));
    const auto found = map.find(name);
    FUZZ_CHECK(found && found->data() == value.data());
  }
  for (size_t i = 1; i < map.size(); i++) {
    FUZZ_CHECK(map.entries()[i - 1].first < map.entries()[i].first);
  }

  std::string written;
  const std::vector<json::FieldMap::Entry> members(map.begin(), map.end());
  FUZZ_CHECK(json::writeMembers(members, written).ok());
  json::Object obj;
  for (const auto& [name, value] : map) obj.emplace(std::string(name), json::Raw{value});
  std::string viaObject;
  FUZZ_CHECK(json::writeObject(obj, viaObject).ok());
  FUZZ_CHECK(viaObject == written);

  Result<json::FieldMap> back = json::readFieldMap(written);
  FUZZ_CHECK(back.err.ok());
  FUZZ_CHECK(back.value.size() == map.size());
  for (size_t i = 0; i < map.size(); i++) {
    const auto& [name, value] = map.entries()[i];
    const auto& [name2, value2] = back.value.entries()[i];
    FUZZ_CHECK(name == name2);
    FUZZ_CHECK(canonical(value) == canonical(value2));
  }
  // A copy is independent of the original's storage.
  json::FieldMap copy = back.value;
  back.value = json::FieldMap();
  FUZZ_CHECK(copy.size() == map.size());
  for (size_t i = 0; i < map.size(); i++)
    FUZZ_CHECK(copy.entries()[i].first == map.entries()[i].first);
}

void checkString(std::string_view s) {
  std::string doc = "{\"s\":";
  json::writeString(s, doc);
  doc += '}';
  FUZZ_CHECK(json::validate(doc).ok());
  std::string back;
  const json::Field fields[] = {json::text("s", &back)};
  FUZZ_CHECK(json::readRecord(doc, fields).ok());
  FUZZ_CHECK(utf8::valid(back));
  if (utf8::valid(s)) FUZZ_CHECK(back == s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = json::validate(text).ok();
  checkRecord(text, valid);
  checkFieldMap(text, valid);
  if (valid) checkCompaction(text);
  checkString(text);
  return 0;
}
