// Building a field map: readFieldMap walks the message once, notes each
// member (and each record field it matches), keeps the last of each name and
// packs the survivors into the map's store.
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
using detail::getLength;
using detail::lengthBytes;
using detail::Matches;
using detail::matchField;
using detail::putLength;
using detail::Scanner;
using detail::walkObject;

// One member while the message is read, in 8 bytes whatever its size, so that
// a message of many tiny members costs little more than itself. A plain name
// (no escape, valid UTF-8) is found in the message: it starts at `name` and
// ends at the next quotation mark, and its value starts after the colon and
// the white space that follow. Any other name has its unescaped text in a
// side buffer (flagged by the top bit), after the value's start offset and
// its own length. Values end at valueEnd, an offset into the message.
struct Slot {
  static constexpr uint32_t unescapedFlag = uint32_t{1} << 31;
  uint32_t name;
  uint32_t valueEnd;
};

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
    push({at | Slot::unescapedFlag, offset(value.data() + value.size())});
  }

  std::string_view name(const Slot& s) const {
    if ((s.name & Slot::unescapedFlag) != 0) {
      size_t skip = 0, n = 0;
      const char* p = getLength(names_.data() + (s.name & ~Slot::unescapedFlag), &skip);
      p = getLength(p, &n);
      return {p, n};
    }
    const char* begin = text_.data() + s.name;
    const void* q = std::memchr(begin, '"', text_.size() - s.name);
    return {begin, static_cast<size_t>(static_cast<const char*>(q) - begin)};
  }
  std::string_view value(const Slot& s) const {
    size_t begin = 0;
    if ((s.name & Slot::unescapedFlag) != 0) {
      getLength(names_.data() + (s.name & ~Slot::unescapedFlag), &begin);
    } else {
      const std::string_view n = name(s);
      begin = static_cast<size_t>(n.data() + n.size() + 1 - text_.data());
      while (detail::isSpace(text_[begin]) || text_[begin] == ':') ++begin;
    }
    return text_.substr(begin, s.valueEnd - begin);
  }

  // Sorts by name, message order among equal names, and keeps the last of
  // each name.
  void settle() {
    std::sort(all_.begin(), all_.end(), [&](const Slot& a, const Slot& b) {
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

  const std::vector<Slot>& all() const { return all_; }

 private:
  uint32_t offset(const char* p) const { return static_cast<uint32_t>(p - text_.data()); }

  void push(Slot s) {
    // A message that repeats names (the same one a million times, say)
    // would fill the list with members that are dropped at the end: settle
    // before growing, and grow only when that did not free half the room.
    if (all_.size() == all_.capacity() && all_.size() >= 1024) {
      settle();
      if (all_.size() > all_.capacity() / 2) all_.reserve(all_.capacity() * 2);
    }
    all_.push_back(s);
  }

  std::string_view text_;
  std::vector<Slot> all_;
  std::string names_;    // unescaped names, each after its value's offset and its length
  std::string scratch_;  // one name being unescaped
};

}  // namespace

Result<FieldMap> readFieldMap(std::string_view message) { return readFieldMap(message, {}); }

Result<FieldMap> readFieldMap(std::string_view message, std::span<const Field> record) {
  return readFieldMap(message, record, nullptr);
}

Result<FieldMap> readFieldMap(std::string_view message, std::span<const Field> record,
                              BufferPool* stores) {
  if (message.size() > maxFieldMapMessage) {
    return {{}, Error::wrap("", errTooLarge, ": " + std::to_string(message.size()) + " bytes")};
  }
  const std::string_view text = message;
  Scanner s(text);
  if (!begin(s)) return {{}, s.error()};
  if (s.peek() != '{') {
    const bool isNullValue = s.peek() == 'n';
    if (!s.value(maxDepth) || !s.finish()) return {{}, s.error()};
    if (isNullValue) return {FieldMap(), {}};
    return {{}, Error::wrap("", errWrongType, ": the message is not an object")};
  }
  // The members that match a record field, applied once the text is known to
  // be valid, exactly as readRecord does.
  Matches matches;
  std::string scratch;
  Slots slots(text);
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
  if (!ok || !s.finish()) return {{}, s.error()};
  if (const Field* misfit = applyMatches(matches, text, record)) {
    return {{}, Error::wrap("", errWrongType, " for field " + std::string(misfit->name))};
  }
  slots.settle();

  // Pack the surviving members. Each costs its name and value and at most a
  // few bytes more, against the quotation marks, colon and comma it had in
  // the message: only U+FFFD standing for single bytes makes a name grow.
  size_t need = 0;
  for (const Slot& slot : slots.all()) {
    const size_t n = slots.name(slot).size(), v = slots.value(slot).size();
    need += lengthBytes(n) + n + lengthBytes(v) + v;
  }
  const size_t indexBytes = slots.all().size() * sizeof(uint32_t);
  const size_t bound = 2 * message.size() + 64;
  if (need + indexBytes > bound) {
    return {{}, Error::wrap("", errTooLarge, ": its names grow when unescaped")};
  }
  FieldMap m;
  if (need != 0 && stores != nullptr) {
    const size_t most = bound - indexBytes;
    m.store_ = stores->take(need, most);
    if (m.store_.capacity() == 0) {
      m.store_.reserve(
          std::min(most, std::max(need, std::min(need + need / 8, stores->largest()))));
    }
  }
  m.store_.resizeForOverwrite(need);
  m.index_.reserve(slots.all().size());
  char* const store = m.store_.data();
  char* p = store;
  for (const Slot& slot : slots.all()) {
    m.index_.push_back(static_cast<uint32_t>(p - store));
    const std::string_view n = slots.name(slot), v = slots.value(slot);
    p = putLength(p, n.size());
    std::memcpy(p, n.data(), n.size());
    p = putLength(p + n.size(), v.size());
    std::memcpy(p, v.data(), v.size());
    p += v.size();
  }
  return {std::move(m), {}};
}

}  // namespace omrel::json
