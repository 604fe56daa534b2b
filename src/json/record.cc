// Reading JSON: validation, records (a message read into caller-owned fields)
// and single strings, and the errors every reader reports.
#include <charconv>
#include <span>
#include <string>

#include "json/json.h"
#include "json/object_walk.h"
#include "json/scan.h"

namespace omrel::json {

// errSyntax is the root of the reader's and writer's syntax errors; the texts built by faultError
// and appendRaw wrap it, so callers can test any of them with is(errSyntax).
const Error& errSyntax = Error::keep(Error::make("invalid json"));
// Wrapping errSyntax makes a nesting fault also satisfy is(errSyntax), which the writer's tests
// rely on for over-deep raw values.
const Error& errTooDeep =
    Error::keep(Error::wrap("", errSyntax, ": nesting deeper than 10000 levels"));
const Error& errWrongType = Error::keep(Error::make("json value of the wrong type"));
const Error& errUnsorted =
    Error::keep(Error::make("json members not in ascending order of their names"));

namespace detail {

// Maps a scanner fault to its error, adding the byte offset where one is meaningful: empty input
// has no offset, and Fault::none yields the empty (success) Error.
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
  // Reached only for a value outside the listed enumerators; it still reports a plain syntax
  // error.
  return Error::wrap("", errSyntax);
}

}  // namespace detail

namespace {

using detail::begin;
using detail::Fault;
using detail::Matches;
using detail::matchField;
using detail::Scanner;
using detail::walkObject;

// Exact comparison is enough because callers pass the value's text already cut from its
// surrounding white space.
bool isNull(std::string_view value) { return value == "null"; }

// Parses an integer literal (known to be a valid JSON number) into *out.
bool parseInteger(std::string_view v, int64_t* out) {
  // Fractions and exponents count as misfits even when whole, so 1.0 and 1e3 are refused;
  // from_chars also refuses values beyond int64_t, such as 9223372036854775808, through its error
  // code.
  if (v.find_first_of(".eE") != std::string_view::npos) return false;
  int64_t n = 0;
  const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || ptr != v.data() + v.size()) return false;
  *out = n;
  return true;
}

// Declared ahead because applyValue and applyObject call each other for nested object fields.
bool applyObject(std::string_view object, std::span<const Field> fields);

// Stores value (valid JSON) into f. False when its type does not fit.
bool applyValue(const Field& f, std::string_view value) {
  // value is a complete valid JSON value, so it is never empty and its first byte decides its
  // type.
  const char c = value.front();
  switch (f.kind) {
    case Field::Kind::text:
      if (c == '"') {
        f.str->clear();
        // The field is cleared first because unescape appends; substr drops the two quotation
        // marks.
        detail::unescape(value.substr(1, value.size() - 2), *f.str);
        return true;
      }
      // For every typed kind, null is accepted and leaves the field as it was, while any other
      // type is a misfit.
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
      // Raw keeps the value's text exactly as written, inner white space included, and accepts
      // every type.
      f.str->assign(value);
      return true;
    case Field::Kind::object:
      // The flag records whether the object was present (true) or null (false); a misfit inside
      // the nested fields fails the whole field.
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
  // Every member is visited even after a misfit, so fields that do fit are still stored.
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

}  // namespace

namespace detail {

// Returns the first field whose value did not fit, or null. When Matches overflowed it could not
// keep every match, so the object text is walked again; otherwise the kept matches are replayed.
const Field* applyMatches(const Matches& matches, std::string_view object,
                          std::span<const Field> fields) {
  const Field* misfit = nullptr;
  if (matches.overflowed()) {
    Scanner s(object);
    // object is the whole message text here, so white space may stand before its brace.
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

}  // namespace detail

// Accepts one value surrounded only by white space; the scanner's error carries the fault and its
// offset.
Error validate(std::string_view text) {
  Scanner s(text);
  if (!begin(s) || !s.value(maxDepth) || !s.finish()) return s.error();
  return {};
}

// A top-level null is accepted without writing any field; any other non-object is fully validated
// first and then refused with errWrongType.
Error readRecord(std::string_view text, std::span<const Field> fields) {
  Scanner s(text);
  if (!begin(s)) return s.error();
  if (s.peek() != '{') {
    // Only null starts with 'n' in valid JSON; this is tested before value() moves the scanner.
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
  // Syntax errors are reported before any field is written. A type misfit, by contrast, is found
  // while applying, so fields that fit may already hold new values.
  if (!ok || !s.finish()) return s.error();
  if (const Field* misfit = applyMatches(matches, text, fields)) {
    // Only the first misfit is named, even when several fields did not fit.
    return Error::wrap("", errWrongType, " for field " + std::string(misfit->name));
  }
  return {};
}

std::optional<std::string> readString(std::string_view raw) {
  // The quote must be the very first byte, so leading white space is refused; a failed validate
  // yields an Error that tests true.
  if (raw.empty() || raw.front() != '"' || validate(raw)) return std::nullopt;
  std::string out;
  detail::unescape(raw.substr(1, raw.size() - 2), out);
  return out;
}

}  // namespace omrel::json
