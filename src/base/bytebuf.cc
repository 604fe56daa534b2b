/*
 * Out-of-line growth for ByteBuffer, and BufferPool's list of kept buffers under mu_. take and
 * takeLargest hand those buffers out emptied, and give fills the list or renews it.
 */
#include "base/bytebuf.h"

#include <algorithm>

namespace omrel {

void ByteBuffer::grow(size_t n) {
  // Doubling is capped by growthLimit_ but never goes below n. At capacity 600 with limit 1000,
  // asking for 700 gives 1000 and asking for 1500 gives 1500; growing from capacity 0 takes
  // exactly n.
  const size_t doubled = std::min(2 * capacity_, growthLimit_);
  const size_t cap = std::max(n, doubled);
  auto bigger = std::make_unique_for_overwrite<char[]>(cap);
  if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = cap;
}

BufferPool::BufferPool(size_t count, size_t largest) : count_(count), largest_(largest) {
  kept_.reserve(count);
}

ByteBuffer BufferPool::take(size_t least, size_t most) {
  ByteBuffer b;
  std::lock_guard lock(mu_);
  size_t best = kept_.size();
  for (size_t i = 0; i < kept_.size(); ++i) {
    const size_t cap = kept_[i].capacity();
    // Picks the smallest capacity within [least, most]; best == kept_.size() means none has been
    // found yet.
    if (cap >= least && cap <= most && (best == kept_.size() || cap < kept_[best].capacity()))
      best = i;
  }
  if (best != kept_.size()) {
    b = std::move(kept_[best]);
    // The last buffer fills the hole, so removal needs no shifting and the order of kept_ is not
    // kept.
    kept_[best] = std::move(kept_.back());
    kept_.pop_back();
  }
  b.clear();
  return b;
}

ByteBuffer BufferPool::takeLargest() {
  ByteBuffer b;
  std::lock_guard lock(mu_);
  if (kept_.empty()) return b;
  auto largest = kept_.begin();
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->capacity() > largest->capacity()) largest = it;
  }
  b = std::move(*largest);
  *largest = std::move(kept_.back());
  kept_.pop_back();
  b.clear();
  return b;
}

void BufferPool::give(ByteBuffer b) {
  if (b.capacity() == 0 || b.capacity() > largest_) return;  // freed on return
  std::lock_guard lock(mu_);
  if (kept_.size() < count_) {
    kept_.push_back(std::move(b));
    return;
  }
  // Full: the smallest kept buffer makes way for a larger one. What is
  // dropped is freed after the lock, with b.
  auto smallest = kept_.begin();
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->capacity() < smallest->capacity()) smallest = it;
  }
  // The smallest != end test covers a pool of count 0. With 100 and 500 kept, 300 takes the place
  // of the 100, and 200 is dropped.
  if (smallest != kept_.end() && smallest->capacity() < b.capacity()) std::swap(*smallest, b);
}

void BufferPool::clear() {
  std::vector<ByteBuffer> dropped;
  dropped.reserve(count_);  // before the lock: the pool's room must stay reserved
  {
    std::lock_guard lock(mu_);
    // The swap hands kept_ the freshly reserved vector, so push_back in give later needs no
    // allocation under the lock.
    dropped.swap(kept_);
  }
  // What was kept is freed here, after the lock.
}

size_t BufferPool::kept() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

size_t BufferPool::keptBytes() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const ByteBuffer& b : kept_) n += b.capacity();
  return n;
}

}  // namespace omrel
