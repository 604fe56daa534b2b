// A growable byte buffer whose growth leaves the new bytes uninitialised:
// for bytes that are about to be written over, such as a socket read into
// the end of a message. std::string can only grow by filling (C++20 has no
// resize_and_overwrite), which costs a pass over memory that is written
// again at once. One thread at a time.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace omrel {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  // A moved-from buffer is empty, with no capacity.
  ByteBuffer(ByteBuffer&& o) noexcept
      : data_(std::move(o.data_)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)),
        growthLimit_(o.growthLimit_) {}
  ByteBuffer& operator=(ByteBuffer&& o) noexcept {
    data_ = std::move(o.data_);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    growthLimit_ = o.growthLimit_;
    return *this;
  }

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
  // Growing by doubling stops at most bytes: a size asked for that fits
  // under it never makes the capacity exceed it (a larger size is taken
  // exactly). For a buffer kept only up to that bound, so that a message a
  // little larger than the last does not double it past the bound and have
  // it given back, to be allocated afresh for the next one.
  void limitGrowth(size_t most) { growthLimit_ = most; }
  // Capacity for at least n bytes, contents and size kept.
  void reserve(size_t n) {
    if (n > capacity_) grow(n);
  }

 private:
  void grow(size_t n);  // the rare path, out of line

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t growthLimit_ = static_cast<size_t>(-1);
};

// Buffers kept for reuse, handed back by the thread done with them to the
// thread that fills the next one, so that a steady flow of messages runs on
// memory already in place instead of allocating (and, for large buffers,
// page-faulting) afresh each time. Bounded: at most count buffers, none of
// more than largest bytes; a full pool keeps the larger ones. Any thread.
class BufferPool {
 public:
  BufferPool(size_t count, size_t largest);
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // An empty kept buffer whose capacity is at least least and at most most
  // bytes (the smallest such), or an empty buffer of no capacity when there
  // is none.
  ByteBuffer take(size_t least, size_t most);
  // The largest kept buffer, emptied, or an empty buffer of no capacity when
  // none is kept: for a message of a size not yet known.
  ByteBuffer takeLargest();
  // Keeps b for a later take if it fits the bounds, else frees it.
  void give(ByteBuffer b);
  size_t largest() const { return largest_; }
  // Frees every kept buffer.
  void clear();
  // The buffers kept and the bytes they hold. For tests only.
  size_t kept() const;
  size_t keptBytes() const;

 private:
  const size_t count_;
  const size_t largest_;
  mutable std::mutex mu_;
  std::vector<ByteBuffer> kept_;  // guarded by mu_; room for count_ reserved at the start
};

}  // namespace omrel
