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

void Logf::operator()(std::string_view text) const {
  static constexpr std::string_view kPrefix = "omrel-bridge: ";
  std::string line;
  line.reserve(kPrefix.size() + text.size() + 1);
  line.append(kPrefix).append(text).push_back('\n');
  (void)w_->write(line);
}

}  // namespace omrel
