#include "platform/stdio.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "platform/stdio_handles.h"
#include "platform/syserror.h"
#include "platform/win32.h"

namespace omrel {
// The streams are used through their handles with ReadFile and WriteFile,
// which never translate line ends. The C runtime's descriptors for the same
// handles are switched to binary mode as well, so that nothing written
// through the runtime by mistake could add a carriage return to a frame.
void initStdio() {
  for (FILE* f : {stdin, stdout, stderr}) (void)_setmode(_fileno(f), _O_BINARY);
}

Result<size_t> readHandle(NativeHandle h, std::span<char> buf) {
  if (buf.empty()) return {0, {}};
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {0, errEOF};
  const DWORD want =
      static_cast<DWORD>(std::min<size_t>(buf.size(), std::numeric_limits<DWORD>::max()));
  DWORD got = 0;
  if (!ReadFile(h, buf.data(), want, &got, nullptr)) {
    // The writer closing its end of the pipe is the end of input.
    return {0, inputReadError(static_cast<long>(GetLastError()))};
  }
  if (got == 0) return {0, errEOF};
  return {static_cast<size_t>(got), {}};
}

Error writeHandle(NativeHandle h, std::string_view data) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return systemError(ERROR_INVALID_HANDLE);
  // A blocking pipe takes the whole buffer in one WriteFile; the loop only
  // finishes what a short write left.
  while (!data.empty()) {
    const DWORD want =
        static_cast<DWORD>(std::min<size_t>(data.size(), std::numeric_limits<DWORD>::max()));
    DWORD put = 0;
    if (!WriteFile(h, data.data(), want, &put, nullptr)) return lastSystemError();
    if (put == 0) return systemError(ERROR_WRITE_FAULT);
    data.remove_prefix(put);
  }
  return {};
}

NativeHandle standardHandle(int stream) {
  static constexpr DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  return GetStdHandle(ids[stream]);
}

}  // namespace omrel
