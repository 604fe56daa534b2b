// Byte streams. ByteReader and ByteWriter are the two
// interfaces through which the bridge sees standard input, standard output and
// standard error (src/platform/stdio.h gives the real ones; tests use memory
// streams). A stream object is used by one task at a time unless its
// implementation says otherwise; a ByteWriter's write either writes all of the
// data in one call or reports an error.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace omrel {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at least one and at most buf.size() bytes. At end of input it
  // returns 0 with errEOF (or an error wrapping it); any other failure returns
  // 0 with that error.
  virtual Result<size_t> read(std::span<char> buf) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of data with one call of the underlying system, or fails.
  virtual Error write(std::string_view data) = 0;
};

// Reads its stream in blocks of up to `block` bytes and hands them out from
// memory, so that a frame's header and a payload that came with it cost one
// read of the stream instead of two. A read of at least `block` bytes with
// nothing kept goes straight into the caller's buffer. The stream is read
// only when nothing is kept, so bytes read ahead are never lost while this
// reader is in use, and an error of the stream is seen only once everything
// before it has been handed out. It must be the stream's only reader.
class BufferedReader final : public ByteReader {
 public:
  explicit BufferedReader(ByteReader& r, size_t block = 8192);
  Result<size_t> read(std::span<char> buf) override;

 private:
  ByteReader& r_;
  const size_t block_;
  std::unique_ptr<char[]> buf_;  // block_ bytes, allocated on the first read
  size_t begin_ = 0, end_ = 0;   // the kept bytes
};

// Fills buf completely. Returns errEOF when the stream ended before the first
// byte, errUnexpectedEOF when it ended part way, or the stream's own error.
Error readFull(ByteReader& r, std::span<char> buf);

}  // namespace omrel
