// TerminateProcess on the current process ends every thread at once and does
// not return; it runs no DLL_PROCESS_DETACH code, unlike ExitProcess (which
// the C runtime's _exit and std::_Exit call). Under Wine it also leaves the
// Unix process through _exit rather than the C library's exit().
#include "platform/exit.h"

#include <cstdlib>

#include "platform/win32.h"

namespace omrel {

void exitNow(int status) {
  (void)TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  // Not reached: the call ends this thread too. Should it ever fail, the
  // ordinary way out still ends the process.
  std::_Exit(status);
}

}  // namespace omrel
