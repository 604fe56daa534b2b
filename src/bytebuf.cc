#include "bytebuf.h"

namespace omrel {

void ByteBuffer::grow(size_t n) {
  const size_t cap = n > 2 * capacity_ ? n : 2 * capacity_;
  auto bigger = std::make_unique_for_overwrite<char[]>(cap);
  if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = cap;
}

}  // namespace omrel
