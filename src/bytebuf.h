// A growable byte buffer whose growth leaves the new bytes uninitialised:
// for bytes that are about to be written over, such as a socket read into
// the end of a message. std::string can only grow by filling (C++20 has no
// resize_and_overwrite), which costs a pass over memory that is written
// again at once. One thread at a time.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace omrel {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&&) noexcept = default;
  ByteBuffer& operator=(ByteBuffer&&) noexcept = default;

  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_.get(), size_}; }

  // Size 0, capacity kept.
  void clear() { size_ = 0; }
  // Size 0, memory given back.
  void release() {
    data_.reset();
    size_ = capacity_ = 0;
  }
  // Makes the size n. Bytes up to the old size are kept; bytes past it are
  // uninitialised, for the caller to write. Growing takes at least twice the
  // old capacity, so a buffer grown step by step is copied a few times only.
  void resizeForOverwrite(size_t n) {
    if (n > capacity_) grow(n);
    size_ = n;
  }
  void append(const char* p, size_t n) {
    const size_t at = size_;
    resizeForOverwrite(at + n);
    if (n != 0) std::memcpy(data_.get() + at, p, n);
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  ByteBuffer& operator+=(char c) {
    if (size_ == capacity_) grow(size_ + 1);
    data_[size_++] = c;
    return *this;
  }
  ByteBuffer& operator+=(std::string_view s) {
    append(s);
    return *this;
  }
  // Capacity for at least n bytes, contents and size kept.
  void reserve(size_t n) {
    if (n > capacity_) grow(n);
  }

 private:
  void grow(size_t n);  // the rare path, out of line

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace omrel
