// Reading JSON: validation, records and field maps.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/utf8.h"
#include "json/json.h"
#include "json/scan.h"

namespace omrel::json {

const Error& errSyntax = Error::keep(Error::make("invalid json"));
const Error& errTooDeep =
    Error::keep(Error::wrap("", errSyntax, ": nesting deeper than 10000 levels"));
const Error& errWrongType = Error::keep(Error::make("json value of the wrong type"));
const Error& errUnsorted =
    Error::keep(Error::make("json members not in ascending order of their names"));

namespace detail {

Error faultError(Fault fault, size_t offset) {
  const std::string at = " at offset " + std::to_string(offset);
  switch (fault) {
    case Fault::none:
      return {};
    case Fault::emptyInput:
      return Error::wrap("", errSyntax, ": empty input");
    case Fault::unexpectedEnd:
      return Error::wrap("", errSyntax, ": unexpected end of input" + at);
    case Fault::unexpectedByte:
      return Error::wrap("", errSyntax, ": unexpected byte" + at);
    case Fault::trailingData:
      return Error::wrap("", errSyntax, ": data after the value" + at);
    case Fault::byteOrderMark:
      return Error::wrap("", errSyntax, ": byte-order mark" + at);
    case Fault::tooDeep:
      return Error::wrap("", errTooDeep, at);
  }
  return Error::wrap("", errSyntax);
}

}  // namespace detail

namespace {

using detail::Fault;
using detail::Scanner;

// Starts a scan: no byte-order mark, something there. On success the scanner
// is at the first byte of the value.
bool begin(Scanner& s) {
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

bool isNull(std::string_view value) { return value == "null"; }

// Whether member name (unescaped) equals field name under simple case folding.
// Field names are ASCII, so beyond ASCII letters only the two characters
// that fold onto ASCII letters can match: U+017F (s) and U+212A (k).
bool nameMatches(std::string_view field, std::string_view member) {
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

const Field* matchField(std::span<const Field> fields, std::string_view rawName, bool escaped,
                        std::string& scratch) {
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

// Parses an integer literal (known to be a valid JSON number) into *out.
bool parseInteger(std::string_view v, int64_t* out) {
  if (v.find_first_of(".eE") != std::string_view::npos) return false;
  int64_t n = 0;
  const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || ptr != v.data() + v.size()) return false;
  *out = n;
  return true;
}

bool applyObject(std::string_view object, std::span<const Field> fields);

// Stores value (valid JSON) into f. False when its type does not fit.
bool applyValue(const Field& f, std::string_view value) {
  const char c = value.front();
  switch (f.kind) {
    case Field::Kind::text:
      if (c == '"') {
        f.str->clear();
        detail::unescape(value.substr(1, value.size() - 2), *f.str);
        return true;
      }
      return isNull(value);
    case Field::Kind::integer:
      if (c == '-' || (c >= '0' && c <= '9')) return parseInteger(value, f.num);
      return isNull(value);
    case Field::Kind::boolean:
      if (c == 't' || c == 'f') {
        *f.flag = c == 't';
        return true;
      }
      return isNull(value);
    case Field::Kind::raw:
      f.str->assign(value);
      return true;
    case Field::Kind::object:
      if (c == '{') {
        *f.flag = true;
        return applyObject(value, f.sub);
      }
      if (isNull(value)) {
        *f.flag = false;
        return true;
      }
      return false;
  }
  return false;
}

// Applies the members of object (a valid JSON object) to fields in order.
bool applyObject(std::string_view object, std::span<const Field> fields) {
  Scanner s(object);
  std::string scratch;
  bool allFit = true;
  const bool ok =
      walkObject(s, maxDepth, [&](std::string_view name, bool escaped, std::string_view value) {
        if (const Field* f = matchField(fields, name, escaped, scratch)) {
          if (!applyValue(*f, value)) allFit = false;
        }
      });
  return ok && allFit;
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
                          std::span<const Field> fields) {
  const Field* misfit = nullptr;
  if (matches.overflowed()) {
    Scanner s(object);
    s.skipSpace();
    std::string scratch;
    (void)walkObject(s, maxDepth, [&](std::string_view name, bool escaped, std::string_view value) {
      if (const Field* f = matchField(fields, name, escaped, scratch)) {
        if (!applyValue(*f, value) && misfit == nullptr) misfit = f;
      }
    });
    return misfit;
  }
  matches.forEach([&](const auto& m) {
    if (!applyValue(*m.field, m.value) && misfit == nullptr) misfit = m.field;
  });
  return misfit;
}

}  // namespace

Error validate(std::string_view text) {
  Scanner s(text);
  if (!begin(s) || !s.value(maxDepth) || !s.finish()) return s.error();
  return {};
}

Error readRecord(std::string_view text, std::span<const Field> fields) {
  Scanner s(text);
  if (!begin(s)) return s.error();
  if (s.peek() != '{') {
    const bool isNullValue = s.peek() == 'n';
    if (!s.value(maxDepth) || !s.finish()) return s.error();
    if (isNullValue) return {};
    return Error::wrap("", errWrongType, ": the message is not an object");
  }
  // Validate the whole text first, remembering what matched; apply after.
  Matches matches;
  std::string scratch;
  const bool ok =
      walkObject(s, maxDepth, [&](std::string_view name, bool escaped, std::string_view value) {
        if (const Field* f = matchField(fields, name, escaped, scratch)) matches.add(f, value);
      });
  if (!ok || !s.finish()) return s.error();
  if (const Field* misfit = applyMatches(matches, text, fields)) {
    return Error::wrap("", errWrongType, " for field " + std::string(misfit->name));
  }
  return {};
}

FieldMap::FieldMap(const FieldMap& other) { *this = other; }

FieldMap& FieldMap::operator=(const FieldMap& other) {
  if (this == &other) return *this;
  ByteBuffer store;
  store.append(other.store_.view());
  std::vector<uint32_t> index(other.index_);
  store_ = std::move(store);
  index_ = std::move(index);
  return *this;
}

ByteBuffer FieldMap::releaseStore() && {
  index_.clear();
  return std::move(store_);
}

namespace {

// Lengths in the packed buffer: 7 bits a byte, low group first, the high bit
// set on every byte but the last.
size_t lengthBytes(size_t n) {
  size_t k = 1;
  while (n >= 0x80) n >>= 7, ++k;
  return k;
}

char* putLength(char* p, size_t n) {
  while (n >= 0x80) {
    *p++ = static_cast<char>(0x80 | (n & 0x7f));
    n >>= 7;
  }
  *p++ = static_cast<char>(n);
  return p;
}

const char* getLength(const char* p, size_t* n) {
  size_t v = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(*p++);
    v |= static_cast<size_t>(b & 0x7f) << shift;
    if (b < 0x80) break;
  }
  *n = v;
  return p;
}

}  // namespace

std::optional<std::string> readString(std::string_view raw) {
  if (raw.empty() || raw.front() != '"' || validate(raw)) return std::nullopt;
  std::string out;
  detail::unescape(raw.substr(1, raw.size() - 2), out);
  return out;
}

FieldMap::Entry FieldMap::at(size_t i) const {
  size_t n = 0;
  const char* p = getLength(store_.data() + index_[i], &n);
  const std::string_view name(p, n);
  p = getLength(p + n, &n);
  return {name, std::string_view(p, n)};
}

std::optional<std::string_view> FieldMap::find(std::string_view name) const {
  size_t lo = 0, hi = index_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const Entry e = at(mid);
    if (e.first < name) {
      lo = mid + 1;
    } else if (name < e.first) {
      hi = mid;
    } else {
      return e.second;
    }
  }
  return std::nullopt;
}

const Error& errTooLarge =
    Error::keep(Error::make("json message too large to hold as a field map"));

namespace {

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
