// Building a field map: readFieldMap walks the message once, notes each
// member (and each record field it matches), keeps the last of each name and
// hands the survivors to the map with the message they refer into.
#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "json/json.h"
#include "json/object_walk.h"
#include "json/packed_length.h"
#include "json/scan.h"

namespace omrel::json {

const Error& errTooLarge =
    Error::keep(Error::make("json message too large to hold as a field map"));

namespace {

using detail::applyMatches;
using detail::begin;
using detail::lengthBytes;
using detail::Matches;
using detail::matchField;
using detail::putLength;
using detail::Scanner;
using detail::walkObject;

using Member = FieldMap::Member;

// The members while the message is read, in the form the map keeps them: 8
// bytes each whatever its size, so that a message of many tiny members costs
// little more than itself. A plain name (no escape, valid UTF-8) is found in
// the message; any other has its unescaped text in names.
class Slots {
 public:
  explicit Slots(std::string_view text) : text_(text) {}

  void addPlain(std::string_view name, std::string_view value) {
    push({offset(name.data()), offset(value.data() + value.size())});
  }
  void addUnescaped(std::string_view rawName, std::string_view value) {
    const auto at = static_cast<uint32_t>(names_.size());
    const size_t mark = names_.size();
    detail::unescape(rawName, scratch_);
    const size_t valueBegin = offset(value.data());
    names_.resize(mark + lengthBytes(valueBegin) + lengthBytes(scratch_.size()));
    char* p = putLength(names_.data() + mark, valueBegin);
    putLength(p, scratch_.size());
    names_.append(scratch_);
    scratch_.clear();
    push({at | Member::unescapedFlag, offset(value.data() + value.size())});
  }

  std::string_view name(const Member& m) const { return FieldMap::decode(text_, names_, m).first; }

  // Sorts by name, message order among equal names, and keeps the last of
  // each name.
  void settle() {
    std::sort(all_.begin(), all_.end(), [&](const Member& a, const Member& b) {
      const std::string_view na = name(a), nb = name(b);
      return na < nb || (na == nb && a.valueEnd < b.valueEnd);
    });
    size_t out = 0;
    for (size_t i = 0; i < all_.size(); ++i) {
      if (i + 1 < all_.size() && name(all_[i + 1]) == name(all_[i])) continue;
      all_[out++] = all_[i];
    }
    all_.resize(out);
  }

  const std::vector<Member>& all() const { return all_; }
  std::string& names() { return names_; }

 private:
  uint32_t offset(const char* p) const { return static_cast<uint32_t>(p - text_.data()); }

  void push(Member m) {
    // A message that repeats names (the same one a million times, say)
    // would fill the list with members that are dropped at the end: settle
    // before growing, and grow only when that did not free half the room.
    if (all_.size() == all_.capacity() && all_.size() >= 1024) {
      settle();
      if (all_.size() > all_.capacity() / 2) all_.reserve(all_.capacity() * 2);
    }
    all_.push_back(m);
  }

  std::string_view text_;
  std::vector<Member> all_;
  std::string names_;    // unescaped names, as FieldMap::Member says
  std::string scratch_;  // one name being unescaped
};

}  // namespace

Result<FieldMap> buildFieldMap(std::string_view message, ByteBuffer* owned,
                               std::span<const Field> record, BufferPool* stores);

Result<FieldMap> readFieldMap(std::string_view message) { return readFieldMap(message, {}); }

Result<FieldMap> readFieldMap(std::string_view message, std::span<const Field> record) {
  return buildFieldMap(message, nullptr, record, nullptr);
}

Result<FieldMap> readFieldMap(std::string_view message, std::span<const Field> record,
                              BufferPool* stores) {
  return buildFieldMap(message, nullptr, record, stores);
}

Result<FieldMap> readFieldMap(ByteBuffer& message, std::span<const Field> record,
                              BufferPool* stores) {
  return buildFieldMap(message.view(), &message, record, stores);
}

namespace {

// Walks the object at s (its opening brace next), noting every member in
// slots and applying record's fields once the whole text is known valid, as
// readRecord does.
Error readMembers(Scanner& s, std::string_view text, std::span<const Field> record, Slots& slots) {
  Matches matches;
  std::string scratch;
  const bool ok =
      walkObject(s, maxDepth, [&](std::string_view name, bool escaped, std::string_view value) {
        if (!record.empty()) {
          if (const Field* f = matchField(record, name, escaped, scratch)) matches.add(f, value);
        }
        // A name with a byte that is not valid UTF-8 is unescaped too, so that the
        // byte becomes U+FFFD: the name is then the text it will be written as,
        // and "\xff" and "\ufffd" are one name rather than two members that
        // would be written with the same name.
        if (escaped || !utf8::valid(name)) {
          slots.addUnescaped(name, value);
        } else {
          slots.addPlain(name, value);
        }
      });
  if (!ok || !s.finish()) return s.error();
  if (const Field* misfit = applyMatches(matches, text, record)) {
    return Error::wrap("", errWrongType, " for field " + std::string(misfit->name));
  }
  return {};
}

// Gives the map the message its members refer into: *owned itself when its
// capacity keeps the map within three times the message (the members are in
// the map already), else a copy, in a buffer from stores when one fits.
void holdMessage(FieldMap& m, std::string_view message, ByteBuffer* owned, BufferPool* stores,
                 ByteBuffer& text) {
  const size_t most = 3 * message.size() + 64 - m.heldBytes();
  if (owned != nullptr && owned->capacity() <= most) {
    text = std::move(*owned);
    return;
  }
  if (stores != nullptr) {
    text = stores->take(message.size(), most);
    if (text.capacity() == 0) {
      text.reserve(std::min(
          most, std::max(message.size(),
                         std::min(message.size() + message.size() / 8, stores->largest()))));
    }
  }
  text.append(message);
}

}  // namespace

// Reads message (the bytes of *owned when owned is given) into a map that
// holds the message: *owned itself when its capacity is within the map's
// bound, else a copy.
Result<FieldMap> buildFieldMap(std::string_view message, ByteBuffer* owned,
                               std::span<const Field> record, BufferPool* stores) {
  if (message.size() > maxFieldMapMessage) {
    return {{}, Error::wrap("", errTooLarge, ": " + std::to_string(message.size()) + " bytes")};
  }
  Scanner s(message);
  if (!begin(s)) return {{}, s.error()};
  if (s.peek() != '{') {
    const bool isNullValue = s.peek() == 'n';
    if (!s.value(maxDepth) || !s.finish()) return {{}, s.error()};
    if (isNullValue) return {FieldMap(), {}};
    return {{}, Error::wrap("", errWrongType, ": the message is not an object")};
  }
  Slots slots(message);
  if (Error err = readMembers(s, message, record, slots)) return {{}, err};
  slots.settle();
  FieldMap m;
  if (slots.all().empty()) return {std::move(m), {}};

  // Beside the message, each surviving member costs 8 bytes against the at
  // least 5 (quotation marks, colon, a value, a comma) it had in the message,
  // and an unescaped name a few more than its text: only U+FFFD standing for
  // single bytes makes names grow past twice the message.
  const size_t side = slots.all().size() * sizeof(FieldMap::Member) + slots.names().size();
  if (side > 2 * message.size() + 64) {
    return {{}, Error::wrap("", errTooLarge, ": its names grow when unescaped")};
  }
  m.members_.assign(slots.all().begin(), slots.all().end());
  m.names_ = std::move(slots.names());
  m.names_.shrink_to_fit();
  holdMessage(m, message, owned, stores, m.text_);
  return {std::move(m), {}};
}

}  // namespace omrel::json
