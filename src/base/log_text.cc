#include "base/log_text.h"

#include <cstring>

#include "base/escape.h"

namespace omrel {
namespace {

constexpr std::string_view kPrefix = "omrel-bridge: ";
}  // namespace

size_t formatLogLine(std::string_view text, std::span<char, logLineBytes> line) {
  std::memcpy(line.data(), kPrefix.data(), kPrefix.size());
  // Room for the text, the line feed kept aside; "..." must fit after a cut.
  const size_t room = logLineBytes - kPrefix.size() - 1;
  char* const begin = line.data() + kPrefix.size();
  size_t used = 0;
  size_t cutAt = 0;  // the last unit boundary that leaves room for "..."
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    const escape::Unit u = escape::next(p, end, escape::logText);
    if (used + u.size > room) {
      std::memcpy(begin + cutAt, "...", 3);
      used = cutAt + 3;
      break;
    }
    std::memcpy(begin + used, u.bytes, u.size);
    used += u.size;
    if (used + 3 <= room) cutAt = used;
    p += u.consumed;
  }
  begin[used] = '\n';
  return kPrefix.size() + used + 1;
}

std::string escapeLogText(std::string_view text) {
  std::string out;
  escape::append(text, escape::logText, out);
  return out;
}

}  // namespace omrel
