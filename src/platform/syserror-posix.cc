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

Error socketError(long code) {
  const char* text = nullptr;
  switch (code) {
    case ECONNREFUSED:
      text = "connection refused";
      break;
    case ECONNRESET:
      text = "connection reset by peer";
      break;
    case ECONNABORTED:
      text = "software caused connection abort";
      break;
    case EPIPE:
      text = "broken pipe";
      break;
    case ETIMEDOUT:
      text = "connection timed out";
      break;
    case EHOSTUNREACH:
      text = "no route to host";
      break;
    case ENETUNREACH:
      text = "network is unreachable";
      break;
    case EADDRINUSE:
      text = "address already in use";
      break;
    case EADDRNOTAVAIL:
      text = "cannot assign requested address";
      break;
    case EAFNOSUPPORT:
      text = "address family not supported by protocol";
      break;
    case EACCES:
      text = "permission denied";
      break;
    case EMFILE:
      text = "too many open files";
      break;
    case ENFILE:
      text = "too many open files in system";
      break;
    case ENOBUFS:
      text = "no buffer space available";
      break;
    case ENOMEM:
      text = "cannot allocate memory";
      break;
    default:
      break;
  }
  if (text) return Error::make(text);
  return systemError(code);
}

}  // namespace omrel
