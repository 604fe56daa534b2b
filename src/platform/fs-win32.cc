#include "platform/fs.h"

#include <algorithm>

#include "platform/fs_bounded.h"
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

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Nil for a file on disk; otherwise what the handle is instead.
Error notRegular(HANDLE h) {
  switch (GetFileType(h)) {
    case FILE_TYPE_DISK:
      return {};
    case FILE_TYPE_PIPE:
      return Error::wrap("is a named pipe, ", errNotRegularFile);
    case FILE_TYPE_CHAR:
      return Error::wrap("is a device, ", errNotRegularFile);
    default:
      return errNotRegularFile;
  }
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  const std::wstring wide = toWide(path);
  // Opening a pipe's name connects to it or fails at once; it never waits.
  const Handle h(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // A folder cannot be opened as a file: say so rather than "access denied".
    const DWORD attrs = GetFileAttributesW(wide.c_str());
    if (code == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return {{}, Error::wrap("is a directory, ", errNotRegularFile)};
    }
    return {{}, fileError(code)};
  }
  if (Error err = notRegular(h.get())) return {{}, err};
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h.get(), &size)) return {{}, fileError(GetLastError())};
  if (size.QuadPart > static_cast<LONGLONG>(maxFileBytes)) return {{}, errFileTooLarge};

  return readToBound(
      static_cast<size_t>(size.QuadPart), [&](std::span<char> buf) -> Result<size_t> {
        DWORD n = 0;
        if (!ReadFile(h.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
          return {0, fileError(GetLastError())};
        }
        return {n, {}};
      });
}

}  // namespace omrel
