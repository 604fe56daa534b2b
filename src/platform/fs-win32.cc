#include "platform/fs.h"

#include "platform/syserror.h"
#include "platform/wide.h"
#include "platform/win32.h"

namespace omrel {
namespace {

Error fileError(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:  // also a file where a folder should be
    case ERROR_BAD_NETPATH:     // unreachable network path
    case ERROR_BAD_NET_NAME:
      return errNotExist;
    default:
      return systemError(static_cast<long>(code));
  }
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  HANDLE h = CreateFileW(toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {{}, fileError(GetLastError())};

  std::string data;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(h, &size) && size.QuadPart > 0)
    data.reserve(static_cast<size_t>(size.QuadPart));
  char buf[16384];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      const DWORD code = GetLastError();
      CloseHandle(h);
      return {{}, fileError(code)};
    }
    if (got == 0) break;
    data.append(buf, got);
  }
  CloseHandle(h);
  return {std::move(data), {}};
}

}  // namespace omrel
