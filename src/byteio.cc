#include "byteio.h"

namespace omrel {

Error readFull(ByteReader& r, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto [n, err] = r.read(buf.subspan(got));
    got += n;
    if (err) {
      if (err.is(errEOF)) return got == 0 ? err : errUnexpectedEOF;
      return err;
    }
  }
  return {};
}

}  // namespace omrel
