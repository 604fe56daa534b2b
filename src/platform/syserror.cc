// The socket errors that read the same on every platform: one table of
// each platform's code for the words used for it, so that a log line or a
// test names a refused or reset connection alike on Linux and Windows.
#include "platform/syserror.h"

#ifdef _WIN32
#include "platform/win32.h"
// The code of the system being built for; the other one is never compiled.
#define OMREL_SOCKET_CODE(posix, win32) win32
#else
#include <cerrno>
#define OMREL_SOCKET_CODE(posix, win32) posix
#endif

namespace omrel {
namespace {

// A code this system does not have.
constexpr long kNoCode = -1;

struct SocketErrorText {
  long code;
  const char* text;
};

constexpr SocketErrorText kSocketErrors[] = {
    {OMREL_SOCKET_CODE(ECONNREFUSED, WSAECONNREFUSED), "connection refused"},
    {OMREL_SOCKET_CODE(ECONNRESET, WSAECONNRESET), "connection reset by peer"},
    {OMREL_SOCKET_CODE(ECONNABORTED, WSAECONNABORTED), "software caused connection abort"},
    {OMREL_SOCKET_CODE(EPIPE, WSAESHUTDOWN), "broken pipe"},
    {OMREL_SOCKET_CODE(ETIMEDOUT, WSAETIMEDOUT), "connection timed out"},
    {OMREL_SOCKET_CODE(EHOSTUNREACH, WSAEHOSTUNREACH), "no route to host"},
    {OMREL_SOCKET_CODE(ENETUNREACH, WSAENETUNREACH), "network is unreachable"},
    {OMREL_SOCKET_CODE(EADDRINUSE, WSAEADDRINUSE), "address already in use"},
    {OMREL_SOCKET_CODE(EADDRNOTAVAIL, WSAEADDRNOTAVAIL), "cannot assign requested address"},
    {OMREL_SOCKET_CODE(EAFNOSUPPORT, WSAEAFNOSUPPORT), "address family not supported by protocol"},
    {OMREL_SOCKET_CODE(EACCES, WSAEACCES), "permission denied"},
    {OMREL_SOCKET_CODE(EMFILE, WSAEMFILE), "too many open files"},
    {OMREL_SOCKET_CODE(ENFILE, kNoCode), "too many open files in system"},
    {OMREL_SOCKET_CODE(ENOBUFS, WSAENOBUFS), "no buffer space available"},
    {OMREL_SOCKET_CODE(ENOMEM, kNoCode), "cannot allocate memory"},
    {OMREL_SOCKET_CODE(kNoCode, WSANOTINITIALISED), "winsock is not initialised"},
};

#undef OMREL_SOCKET_CODE

}  // namespace

Error socketError(long code) {
  for (const SocketErrorText& e : kSocketErrors) {
    if (e.code == code) return Error::make(e.text);
  }
  return systemError(code);
}

}  // namespace omrel
