// The field map's store: copying, giving up the packed buffer, and finding
// members in it (readFieldMap, in field_map_builder.cc, fills it).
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

}  // namespace omrel::json
