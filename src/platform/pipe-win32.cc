// A pipe with no overlapped end is an anonymous pipe. One with an overlapped
// end is a named pipe with one instance and a name unique to this process,
// since only named pipes do overlapped I/O: the reading end is the server,
// the writing end the client, each opened for overlapped I/O or not as asked.
#include "platform/pipe.h"

#include <atomic>
#include <string>

#include "platform/syserror.h"
#include "platform/wide.h"
#include "platform/win32.h"

namespace omrel {
namespace {

constexpr DWORD kNamedPipeBuffer = 64 * 1024;

}  // namespace

void PipeEnd::reset() noexcept {
  if (h_ != kNoHandle) CloseHandle(h_);
  h_ = kNoHandle;
}

Result<PipeEnds> openPipe(PipeOptions options) {
  PipeEnds ends;
  if (!options.asyncRead && !options.asyncWrite) {
    HANDLE r = nullptr, w = nullptr;
    // No security attributes: neither handle is inheritable.
    if (!CreatePipe(&r, &w, nullptr, 0)) return {{}, lastSystemError()};
    ends.read = PipeEnd(r);
    ends.write = PipeEnd(w);
    return {std::move(ends), {}};
  }
  static std::atomic<unsigned long> serial{0};
  const std::wstring name = toWide("\\\\.\\pipe\\omrel-" + std::to_string(GetCurrentProcessId()) +
                                   "-" + std::to_string(serial.fetch_add(1)));
  // The first instance of a name that is new: nobody else can have made it
  // first and be listening in.
  HANDLE r =
      CreateNamedPipeW(name.c_str(),
                       PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE |
                           (options.asyncRead ? FILE_FLAG_OVERLAPPED : 0),
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                       1, kNamedPipeBuffer, kNamedPipeBuffer, 0, nullptr);
  if (r == INVALID_HANDLE_VALUE) return {{}, lastSystemError()};
  ends.read = PipeEnd(r);
  HANDLE w = CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, nullptr,
                         OPEN_EXISTING, options.asyncWrite ? FILE_FLAG_OVERLAPPED : 0, nullptr);
  if (w == INVALID_HANDLE_VALUE) return {{}, lastSystemError()};
  ends.write = PipeEnd(w);
  return {std::move(ends), {}};
}

}  // namespace omrel
