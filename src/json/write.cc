// Writing JSON: objects, members and compacted raw values.
#include <algorithm>
#include <charconv>
#include <string>
#include <type_traits>

#include "json/json.h"
#include "json/scan.h"

namespace omrel::json {

namespace {

using detail::Fault;
using detail::Scanner;

// These overloads let the appendFieldMap template call the std::string or the ByteBuffer string
// writer.
void putString(std::string_view s, std::string& out) { writeString(s, out); }
void putString(std::string_view s, ByteBuffer& out) { detail::writeString(s, out); }

// Checks raw and appends it compacted; out is left as it was on failure.
// Out is std::string or ByteBuffer.
template <class Out>
Error appendRaw(std::string_view raw, Out& out) {
  // The byte-order mark is checked before white space is skipped. Input holding only white space
  // becomes emptyInput; anything else must be exactly one value followed by white space.
  Scanner s(raw);
  bool ok = s.noByteOrderMark();
  if (ok) {
    s.skipSpace();
    ok = s.atEnd() ? s.fail(Fault::emptyInput) : s.value(maxDepth) && s.finish();
  }
  // The "raw value: " prefix wraps the scanner's error, so the result still satisfies
  // is(errSyntax).
  if (!ok) return Error::wrap("raw value: ", s.error());
  // The value itself, without the white space around it.
  const char* begin = raw.data();
  while (detail::isSpace(*begin)) ++begin;
  const char* end = raw.data() + raw.size();
  while (detail::isSpace(end[-1])) --end;
  detail::compactValid(std::string_view(begin, static_cast<size_t>(end - begin)), out);
  return {};
}

// 24 bytes hold INT64_MIN, which takes 20 characters with its sign, so to_chars cannot fail here.
void writeInteger(int64_t n, std::string& out) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<size_t>(end - buf));
}

using Member = std::pair<std::string_view, std::string_view>;

// The room members take written as an object (their names and values as
// they stand, each with its quotation marks, colon and comma, and the
// braces), or errUnsorted when their names are not strictly ascending: the
// one order check of writeMembers and writeFieldMap's set.
Result<size_t> roomOfAscending(std::span<const Member> members) {
  // Two bytes for the braces, plus four for each member (two quotes, a colon and a comma). {"a":1}
  // counts 2+1+1+4=8 for its 7 bytes. Escapes added while writing can exceed this.
  size_t need = 2;
  for (size_t i = 0; i < members.size(); ++i) {
    // The comparison is the byte order of std::string_view; equal neighbours fail, so a repeated
    // name is refused too.
    if (i > 0 && !(members[i - 1].first < members[i].first)) return {0, errUnsorted};
    need += members[i].first.size() + members[i].second.size() + 4;
  }
  return {need, {}};
}

// Writes the map merged with set, with drop applied only to the map's members: a name in set is
// written even if drop lists it. When a set value is refused, out is cut back to its earlier size.
template <class Out>
Error appendFieldMap(const FieldMap& fields, std::span<const std::string_view> drop,
                     std::span<const std::pair<std::string_view, std::string_view>> set, Out& out) {
  auto [need, unsorted] = roomOfAscending(set);
  if (unsorted) return unsorted;
  // Dropped and replaced map members are counted as well, so the reservation can only
  // overestimate.
  for (const auto& [name, value] : fields) need += name.size() + value.size() + 4;
  const size_t mark = out.size();
  out.reserve(mark + need + detail::compactSlack);
  out += '{';
  bool first = true;
  auto name = [&](std::string_view n) {
    if (!first) out += ',';
    first = false;
    putString(n, out);
    out += ':';
  };
  auto dropped = [&](std::string_view n) {
    return std::find(drop.begin(), drop.end(), n) != drop.end();
  };
  // Merge the two sorted lists; a name in set replaces the map's member.
  const auto entries = fields.entries();
  size_t i = 0, j = 0;
  while (i < entries.size() || j < set.size()) {
    // Take the map's entry when set is used up or its name sorts first.
    if (j == set.size() || (i < entries.size() && entries[i].first < set[j].first)) {
      if (!dropped(entries[i].first)) {
        name(entries[i].first);
        // The map's values are compacted without a new check, so they must already be valid JSON.
        detail::compactValid(entries[i].second, out);
      }
      ++i;
      continue;
    }
    // On equal names, the map's entry is skipped and set's value replaces it.
    if (i < entries.size() && entries[i].first == set[j].first) ++i;
    name(set[j].first);
    if (Error err = appendRaw(set[j].second, out)) {
      detail::resizeForOverwrite(out, mark);
      return err;
    }
    ++j;
  }
  out += '}';
  return {};
}

}  // namespace

Error writeRaw(std::string_view raw, std::string& out) { return appendRaw(raw, out); }

Error writeMembers(std::span<const std::pair<std::string_view, std::string_view>> sorted,
                   std::string& out) {
  const auto [need, unsorted] = roomOfAscending(sorted);
  if (unsorted) return unsorted;
  // On a refused value, out is cut back to this mark, so the caller's bytes are kept and nothing
  // partial remains.
  const size_t mark = out.size();
  out.reserve(mark + need + detail::compactSlack);
  out += '{';
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out += ',';
    writeString(sorted[i].first, out);
    out += ':';
    if (Error err = appendRaw(sorted[i].second, out)) {
      out.resize(mark);
      return err;
    }
  }
  out += '}';
  return {};
}

Error writeFieldMap(const FieldMap& fields, std::span<const std::string_view> drop,
                    std::span<const std::pair<std::string_view, std::string_view>> set,
                    std::string& out) {
  return appendFieldMap(fields, drop, set, out);
}

Error writeFieldMap(const FieldMap& fields, std::span<const std::string_view> drop,
                    std::span<const std::pair<std::string_view, std::string_view>> set,
                    ByteBuffer& out) {
  return appendFieldMap(fields, drop, set, out);
}

// Names are written in the order Object iterates and are not checked; each value kind has its own
// writer, and a refused Raw undoes the whole object.
Error writeObject(const Object& obj, std::string& out) {
  const size_t mark = out.size();
  out += '{';
  bool first = true;
  for (const auto& [name, value] : obj) {
    if (!first) out += ',';
    first = false;
    writeString(name, out);
    out += ':';
    Error err = std::visit(
        [&](const auto& v) -> Error {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            writeString(v, out);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            writeInteger(v, out);
          } else if constexpr (std::is_same_v<T, bool>) {
            out += v ? "true" : "false";
          } else {
            return appendRaw(v.text, out);
          }
          return {};
        },
        value);
    if (err) {
      out.resize(mark);
      return err;
    }
  }
  out += '}';
  return {};
}

}  // namespace omrel::json
