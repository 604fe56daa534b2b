// Windows only: the pieces both ways of starting a child process on Windows
// use (the devkit's ChildProcess and omrel-bridge-setup's host process):
// the command line, the environment block and the job object a child joins.
// Plain functions of their arguments and this process's environment; any
// thread may call them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32.h"

namespace omrel::devkit {

// argv as one command line that CommandLineToArgvW and the C runtime split
// back into the same arguments.
std::wstring commandLine(const std::vector<std::string>& argv);

// This process's environment with the changes (a value set, nullopt
// removed), as a block for CREATE_UNICODE_ENVIRONMENT: NAME=VALUE strings,
// each ended by a NUL, and one more NUL. Names compare without regard to
// case, as Windows compares them.
std::wstring environmentBlock(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);

// A new job object that ends every process in it when its last handle
// closes; nullptr when the system would not make one (GetLastError says why).
HANDLE makeKillOnCloseJob();

}  // namespace omrel::devkit
