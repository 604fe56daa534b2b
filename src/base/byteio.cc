/*
 * Reading helpers over ByteReader: readFull loops until a span is full, and BufferedReader batches
 * small reads into one block-sized read.
 */
#include "base/byteio.h"

#include <algorithm>
#include <cstring>

namespace omrel {

Error readFull(ByteReader& r, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto [n, err] = r.read(buf.subspan(got));
    got += n;
    if (err) {
      // EOF before any byte returns EOF itself; after some bytes it becomes errUnexpectedEOF.
      if (err.is(errEOF)) return got == 0 ? err : errUnexpectedEOF;
      return err;
    }
  }
  return {};
}

BufferedReader::BufferedReader(ByteReader& r, size_t block)
    : r_(r), block_(std::max<size_t>(block, 1)) {}

Result<size_t> BufferedReader::read(std::span<char> buf) {
  if (buf.empty()) return {0, {}};
  if (begin_ == end_) {
    // With nothing buffered, a request of at least a block goes straight to r_ and skips a copy.
    if (buf.size() >= block_) return r_.read(buf);
    if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(block_);
    auto [n, err] = r_.read(std::span<char>(buf_.get(), block_));
    if (err) return {0, err};
    begin_ = 0;
    end_ = n;
  }
  const size_t n = std::min(buf.size(), end_ - begin_);
  std::memcpy(buf.data(), buf_.get() + begin_, n);
  begin_ += n;
  return {n, {}};
}

}  // namespace omrel
