// The field map's store: copying, giving up the message's buffer, and finding
// members in it (readFieldMap, in field_map_builder.cc, fills it).
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"
#include "json/packed_length.h"

namespace omrel::json {

using detail::getLength;

FieldMap::FieldMap(const FieldMap& other) { *this = other; }

FieldMap& FieldMap::operator=(const FieldMap& other) {
  if (this == &other) return *this;
  ByteBuffer text;
  text.append(other.text_.view());
  std::string names(other.names_);
  std::vector<Member> members(other.members_);
  text_ = std::move(text);
  names_ = std::move(names);
  members_ = std::move(members);
  return *this;
}

ByteBuffer FieldMap::releaseStore() && {
  members_.clear();
  names_.clear();
  return std::move(text_);
}

FieldMap::Entry FieldMap::decode(std::string_view text, std::string_view names, Member m) {
  size_t begin = 0;
  std::string_view name;
  if ((m.name & Member::unescapedFlag) != 0) {
    size_t n = 0;
    const char* p = getLength(names.data() + (m.name & ~Member::unescapedFlag), &begin);
    p = getLength(p, &n);
    name = {p, n};
  } else {
    const char* start = text.data() + m.name;
    const void* quote = std::memchr(start, '"', text.size() - m.name);
    name = {start, static_cast<size_t>(static_cast<const char*>(quote) - start)};
    begin = m.name + name.size() + 1;
    // Only white space and the colon stand between a name and its value.
    for (;;) {
      const char c = text[begin];
      if (c != ':' && c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++begin;
    }
  }
  return {name, text.substr(begin, m.valueEnd - begin)};
}

FieldMap::Entry FieldMap::at(size_t i) const { return decode(text_.view(), names_, members_[i]); }

std::optional<std::string_view> FieldMap::find(std::string_view name) const {
  size_t lo = 0, hi = members_.size();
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

}  // namespace omrel::json
