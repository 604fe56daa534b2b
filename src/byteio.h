// Byte streams. ByteReader and ByteWriter are the two
// interfaces through which the bridge sees standard input, standard output and
// standard error (src/platform/stdio.h gives the real ones; tests use memory
// streams). A stream object is used by one task at a time unless its
// implementation says otherwise; a ByteWriter's write either writes all of the
// data in one call or reports an error.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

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

// Fills buf completely. Returns errEOF when the stream ended before the first
// byte, errUnexpectedEOF when it ended part way, or the stream's own error.
Error readFull(ByteReader& r, std::span<char> buf);

}  // namespace omrel
