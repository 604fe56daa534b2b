#include "platform/logfile.h"

#include <algorithm>

#include "platform/syserror.h"
#include "platform/wide.h"
#include "platform/win32.h"

namespace omrel {
namespace {

// FILE_APPEND_DATA alone: every write goes to the end of the file, whoever
// else appends. Shared for deletion too, so that another process may rename
// the file while this one has it open.
HANDLE openAppend(const std::wstring& path) {
  return CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

Error appendToLogFile(const std::string& path, std::string_view text, uint64_t capBytes) {
  const std::wstring wide = toWide(path);
  HANDLE h = openAppend(wide);
  if (h == INVALID_HANDLE_VALUE) return lastSystemError();
  LARGE_INTEGER size{};
  if (!text.empty() && GetFileSizeEx(h, &size) && size.QuadPart > 0 &&
      static_cast<uint64_t>(size.QuadPart) + text.size() > capBytes) {
    CloseHandle(h);
    const std::wstring older = toWide(path + ".1");
    // When it cannot be renamed (a process that did not share it for
    // deletion holds it open), the line still goes into it.
    (void)MoveFileExW(wide.c_str(), older.c_str(), MOVEFILE_REPLACE_EXISTING);
    h = openAppend(wide);
    if (h == INVALID_HANDLE_VALUE) return lastSystemError();
  }
  Error result;
  for (size_t done = 0; done < text.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(h, text.data() + done, chunk, &wrote, nullptr) || wrote == 0) {
      result = lastSystemError();
      break;
    }
    done += wrote;
  }
  CloseHandle(h);
  return result;
}

int64_t currentProcessId() { return static_cast<int64_t>(GetCurrentProcessId()); }

}  // namespace omrel
