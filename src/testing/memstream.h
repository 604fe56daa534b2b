// For tests: byte streams over memory, with the faults real streams show.
//
// MemReader hands out its data in chunks of at most `chunk` bytes per read
// (so callers that assume one read fills a buffer are caught), then the end
// of input, or an injected error once a given number of bytes has been read.
// MemWriter records every write call separately and can fail from the n-th
// call on, writing nothing on a failed call. Each object is used by one
// thread at a time; hand it between threads over a channel or a join.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/byteio.h"
#include "base/error.h"

namespace omrel {

class MemReader : public ByteReader {
 public:
  explicit MemReader(std::string data, size_t chunk = std::numeric_limits<size_t>::max())
      : data_(std::move(data)), chunk_(std::max<size_t>(chunk, 1)) {}

  // Every read once `offset` bytes have been read fails with err (instead of
  // the end of input); a read that would cross offset stops there.
  void failAt(size_t offset, Error err) {
    failAt_ = offset;
    failErr_ = std::move(err);
  }

  Result<size_t> read(std::span<char> buf) override {
    ++calls_;
    const size_t end = failErr_ ? std::min(failAt_, data_.size()) : data_.size();
    if (pos_ >= end) return {0, failErr_ ? failErr_ : errEOF};
    const size_t n = std::min({buf.size(), chunk_, end - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }

  // How many bytes have been read so far.
  size_t consumed() const { return pos_; }
  size_t calls() const { return calls_; }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
  size_t calls_ = 0;
  size_t failAt_ = 0;
  Error failErr_;
};

class MemWriter : public ByteWriter {
 public:
  // Write call number n (counting from 0) and every later one fail with err.
  void failFrom(size_t n, Error err) {
    failFrom_ = n;
    failErr_ = std::move(err);
  }

  Error write(std::string_view data) override {
    if (failErr_ && writes_.size() + failed_ >= failFrom_) {
      ++failed_;
      return failErr_;
    }
    writes_.emplace_back(data);
    return {};
  }

  // Every successful write call's data, in order.
  const std::vector<std::string>& writes() const { return writes_; }
  // Everything written, joined.
  std::string data() const {
    std::string all;
    for (const auto& w : writes_) all += w;
    return all;
  }

 private:
  std::vector<std::string> writes_;
  size_t failed_ = 0;
  size_t failFrom_ = 0;
  Error failErr_;
};

}  // namespace omrel
