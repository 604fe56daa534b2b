#include "platform/syserror.h"

#include <string>

#include "platform/win32.h"

namespace omrel {

Error systemError(long code) {
  // English when the system has it, so logs read the same everywhere;
  // otherwise the user's language.
  wchar_t* wide = nullptr;
  DWORD n = 0;
  for (DWORD lang : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
    n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), lang, reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
    if (n > 0) break;
  }
  std::string s;
  if (n > 0 && wide != nullptr) {
    const int len =
        WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    s.resize(len > 0 ? static_cast<size_t>(len) : 0);
    if (len > 0)
      WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), s.data(), len, nullptr, nullptr);
  }
  if (wide != nullptr) LocalFree(wide);
  // System messages end in ".\r\n"; error texts here carry neither.
  while (!s.empty() &&
         (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) {
    s.pop_back();
  }
  if (s.empty()) s = "error " + std::to_string(static_cast<unsigned long>(code));
  if (s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return Error::make(std::move(s));
}

Error lastSystemError() { return systemError(static_cast<long>(GetLastError())); }

Error inputReadError(long code) {
  switch (code) {
    case ERROR_BROKEN_PIPE:         // the writer closed its end of the pipe
    case ERROR_PIPE_NOT_CONNECTED:  // the writer had gone before the read
    case ERROR_HANDLE_EOF:          // a file at its end
      return errEOF;
    default:
      return systemError(code);
  }
}

}  // namespace omrel
