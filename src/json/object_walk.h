// The object walk that reading a record and building a field map share (not
// part of the JSON interface): starting a scan, walking an object's members,
// matching a member to a record field, and the matches kept until the whole
// text is known to be valid. Pure functions and values owned by the reading
// thread.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "json/json.h"
#include "json/scan.h"

namespace omrel::json::detail {

// Starts a scan: no byte-order mark, something there. On success the scanner
// is at the first byte of the value.
inline bool begin(Scanner& s) {
  if (!s.noByteOrderMark()) return false;
  s.skipSpace();
  if (s.atEnd()) return s.fail(Fault::emptyInput);
  return true;
}

// Walks the object at s.pos() (known to be '{'), validating it, and calls
// onMember(rawName, nameEscaped, value) for each member, where rawName is the
// name between its quotes and value the exact bytes of the value.
template <class OnMember>
bool walkObject(Scanner& s, int depthLimit, OnMember&& onMember) {
  s.advance();
  s.skipSpace();
  if (s.atEnd()) return s.fail(Fault::unexpectedEnd);
  if (s.peek() == '}') {
    s.advance();
    return true;
  }
  for (;;) {
    if (s.atEnd()) return s.fail(Fault::unexpectedEnd);
    if (s.peek() != '"') return s.fail(Fault::unexpectedByte);
    const char* nameBegin = s.pos() + 1;
    bool escaped = false;
    if (!s.string(&escaped)) return false;
    const std::string_view name(nameBegin, static_cast<size_t>(s.pos() - 1 - nameBegin));
    s.skipSpace();
    if (s.atEnd()) return s.fail(Fault::unexpectedEnd);
    if (s.peek() != ':') return s.fail(Fault::unexpectedByte);
    s.advance();
    s.skipSpace();
    const char* valueBegin = s.pos();
    if (!s.value(depthLimit - 1)) return false;
    onMember(name, escaped,
             std::string_view(valueBegin, static_cast<size_t>(s.pos() - valueBegin)));
    s.skipSpace();
    if (s.atEnd()) return s.fail(Fault::unexpectedEnd);
    if (s.peek() == '}') {
      s.advance();
      return true;
    }
    if (s.peek() != ',') return s.fail(Fault::unexpectedByte);
    s.advance();
    s.skipSpace();
  }
}

// Whether member name (unescaped) equals field name under simple case folding.
// Field names are ASCII, so beyond ASCII letters only the two characters
// that fold onto ASCII letters can match: U+017F (s) and U+212A (k).
inline bool nameMatches(std::string_view field, std::string_view member) {
  size_t j = 0;
  for (size_t i = 0; i < member.size();) {
    if (j == field.size()) return false;
    const char f = ascii::lower(field[j]);
    const auto c = static_cast<unsigned char>(member[i]);
    if (c < 0x80) {
      if (ascii::lower(static_cast<char>(c)) != f) return false;
      ++i;
    } else if (f == 's' && member.substr(i, 2) == "\xc5\xbf") {
      i += 2;
    } else if (f == 'k' && member.substr(i, 3) == "\xe2\x84\xaa") {
      i += 3;
    } else {
      return false;
    }
    ++j;
  }
  return j == field.size();
}

inline const Field* matchField(std::span<const Field> fields, std::string_view rawName,
                               bool escaped, std::string& scratch) {
  std::string_view name = rawName;
  if (escaped) {
    scratch.clear();
    detail::unescape(rawName, scratch);
    name = scratch;
  }
  for (const Field& f : fields) {
    if (nameMatches(f.name, name)) return &f;
  }
  return nullptr;
}

// The members of a record that matched a field, in message order. Most
// messages match a handful, so the first ones live in place. A message that
// repeats a field's name without end is not remembered member by member: past
// maxKept the list gives up (overflowed()), and the caller applies the
// members by walking the text again once it is known to be valid.
class Matches {
 public:
  static constexpr size_t maxKept = 256;

  void add(const Field* f, std::string_view value) {
    if (inPlace_ < local_.size()) {
      local_[inPlace_++] = {f, value};
    } else if (more_.size() < maxKept) {
      more_.push_back({f, value});
    } else {
      overflowed_ = true;
    }
  }
  bool overflowed() const { return overflowed_; }
  template <class Fn>
  void forEach(Fn&& fn) const {
    for (size_t i = 0; i < inPlace_; ++i) fn(local_[i]);
    for (const auto& m : more_) fn(m);
  }

 private:
  struct Match {
    const Field* field = nullptr;
    std::string_view value;
  };
  std::array<Match, 16> local_{};
  size_t inPlace_ = 0;
  std::vector<Match> more_;
  bool overflowed_ = false;
};

// Applies the matches of a text known to be valid, in message order, and
// returns the first field whose member had the wrong type (nullptr if none).
const Field* applyMatches(const Matches& matches, std::string_view object,
                          std::span<const Field> fields);

}  // namespace omrel::json::detail
