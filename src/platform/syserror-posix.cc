#include "platform/syserror.h"

#include <cerrno>
#include <cstring>

namespace omrel {

Error systemError(long code) {
  char buf[256];
  const char* text = nullptr;
  // strerror_r comes in two flavours: glibc's returns the text, POSIX's fills
  // buf and returns a status. The overloads pick whichever this libc has.
  struct Pick {
    static const char* text(const char* r, const char*) { return r; }
    static const char* text(int r, const char* buf) { return r == 0 ? buf : nullptr; }
  };
  text = Pick::text(strerror_r(static_cast<int>(code), buf, sizeof buf), buf);
  std::string s = text ? text : "error " + std::to_string(code);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return Error::make(std::move(s));
}

Error lastSystemError() { return systemError(errno); }

}  // namespace omrel
