// Reading JSON: validation, records and field maps.
#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "ascii.h"
#include "json.h"
#include "json_scan.h"
#include "utf8.h"

namespace omrel::json {

const Error& errSyntax = Error::keep(Error::make("invalid json"));
const Error& errTooDeep = Error::keep(Error::wrap("", errSyntax, ": nesting deeper than 10000 levels"));
const Error& errWrongType = Error::keep(Error::make("json value of the wrong type"));
const Error& errUnsorted = Error::keep(Error::make("json members not in ascending order of their names"));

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
    onMember(name, escaped, std::string_view(valueBegin, static_cast<size_t>(s.pos() - valueBegin)));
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
  const bool ok = walkObject(s, maxDepth, [&](std::string_view name, bool escaped,
                                                    std::string_view value) {
    if (const Field* f = matchField(fields, name, escaped, scratch)) {
      if (!applyValue(*f, value)) allFit = false;
    }
  });
  return ok && allFit;
}

// The members of a record that matched a field, in message order. Most
// messages match a handful, so the first ones live in place.
class Matches {
 public:
  void add(const Field* f, std::string_view value) {
    if (inPlace_ < local_.size()) {
      local_[inPlace_++] = {f, value};
    } else {
      more_.push_back({f, value});
    }
  }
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
};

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
  const bool ok = walkObject(s, maxDepth, [&](std::string_view name, bool escaped,
                                                    std::string_view value) {
    if (const Field* f = matchField(fields, name, escaped, scratch)) matches.add(f, value);
  });
  if (!ok || !s.finish()) return s.error();
  const Field* misfit = nullptr;
  matches.forEach([&](const auto& m) {
    if (!applyValue(*m.field, m.value) && misfit == nullptr) misfit = m.field;
  });
  if (misfit != nullptr) {
    return Error::wrap("", errWrongType, " for field " + std::string(misfit->name));
  }
  return {};
}

FieldMap::FieldMap(const FieldMap& other) { *this = other; }

FieldMap& FieldMap::operator=(const FieldMap& other) {
  if (this == &other) return *this;
  auto text = other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr;
  auto names = other.names_ ? std::make_unique<std::string>(*other.names_) : nullptr;
  // Re-point each view at the same offset of the copied storage.
  auto rebase = [&](std::string_view v) {
    for (const auto& [from, to] : {std::pair{other.text_.get(), text.get()},
                                   std::pair{other.names_.get(), names.get()}}) {
      if (from != nullptr && v.data() >= from->data() && v.data() <= from->data() + from->size()) {
        return std::string_view(to->data() + (v.data() - from->data()), v.size());
      }
    }
    return v;  // a view into static storage
  };
  std::vector<Entry> entries;
  entries.reserve(other.entries_.size());
  for (const auto& [name, value] : other.entries_) entries.emplace_back(rebase(name), rebase(value));
  text_ = std::move(text);
  names_ = std::move(names);
  entries_ = std::move(entries);
  return *this;
}

std::optional<std::string> readString(std::string_view raw) {
  if (raw.empty() || raw.front() != '"' || validate(raw)) return std::nullopt;
  std::string out;
  detail::unescape(raw.substr(1, raw.size() - 2), out);
  return out;
}

const std::string_view* FieldMap::find(std::string_view name) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& e, std::string_view n) { return e.first < n; });
  if (it == entries_.end() || it->first != name) return nullptr;
  return &it->second;
}

Result<FieldMap> readFieldMap(std::string message) { return readFieldMap(std::move(message), {}); }

Result<FieldMap> readFieldMap(std::string message, std::span<const Field> record) {
  FieldMap m;
  m.text_ = std::make_unique<std::string>(std::move(message));
  Scanner s(*m.text_);
  if (!begin(s)) return {{}, s.error()};
  if (s.peek() != '{') {
    const bool isNullValue = s.peek() == 'n';
    if (!s.value(maxDepth) || !s.finish()) return {{}, s.error()};
    if (isNullValue) return {std::move(m), {}};
    return {{}, Error::wrap("", errWrongType, ": the message is not an object")};
  }
  // Names with escapes are unescaped into one buffer; their views are made
  // once it has stopped growing. Each pair is (entry index, offset).
  std::vector<std::pair<size_t, size_t>> escapedNames;
  std::string names;
  // The members that match a record field, applied once the text is known to
  // be valid, exactly as readRecord does.
  Matches matches;
  std::string scratch;
  m.entries_.reserve(16);
  const bool ok = walkObject(s, maxDepth, [&](std::string_view name, bool escaped,
                                                    std::string_view value) {
    if (!record.empty()) {
      if (const Field* f = matchField(record, name, escaped, scratch)) matches.add(f, value);
    }
    // A name with a byte that is not valid UTF-8 is unescaped too, so that the
    // byte becomes U+FFFD: the name is then the text it will be written as,
    // and "\xff" and "\ufffd" are one name rather than two members that
    // would be written with the same name.
    if (escaped || !utf8::valid(name)) {
      escapedNames.emplace_back(m.entries_.size(), names.size());
      detail::unescape(name, names);
      m.entries_.emplace_back(std::string_view(), value);
    } else {
      m.entries_.emplace_back(name, value);
    }
  });
  if (!ok || !s.finish()) return {{}, s.error()};
  const Field* misfit = nullptr;
  matches.forEach([&](const auto& match) {
    if (!applyValue(*match.field, match.value) && misfit == nullptr) misfit = match.field;
  });
  if (misfit != nullptr) {
    return {{}, Error::wrap("", errWrongType, " for field " + std::string(misfit->name))};
  }
  if (!escapedNames.empty()) {
    m.names_ = std::make_unique<std::string>(std::move(names));
    for (size_t k = 0; k < escapedNames.size(); ++k) {
      const size_t offset = escapedNames[k].second;
      const size_t next = k + 1 < escapedNames.size() ? escapedNames[k + 1].second : m.names_->size();
      m.entries_[escapedNames[k].first].first =
          std::string_view(m.names_->data() + offset, next - offset);
    }
  }
  // Sort by name keeping message order among equal names, then keep the last
  // of each run of equal names.
  auto& e = m.entries_;
  std::stable_sort(e.begin(), e.end(),
                   [](const FieldMap::Entry& a, const FieldMap::Entry& b) { return a.first < b.first; });
  size_t out = 0;
  for (size_t i = 0; i < e.size(); ++i) {
    if (i + 1 < e.size() && e[i + 1].first == e[i].first) continue;
    e[out++] = e[i];
  }
  e.resize(out);
  return {std::move(m), {}};
}

}  // namespace omrel::json
