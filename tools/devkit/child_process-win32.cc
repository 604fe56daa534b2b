// Child processes on Windows. CreateProcessW starts the child suspended with
// its standard streams on the handles set up here; it joins a job object that
// kills every process in it when this process ends (the job's last handle
// closes), so no child outlives the tool even when the tool is killed, and
// only then runs. The process handle is kept until the ChildProcess is
// destroyed, so the process id is never reused while it could be signalled;
// waits block in WaitForSingleObject on it.
//
// Windows has no signals: terminate() and kill() both end the child at once
// (TerminateProcess), with exit status 1. A child that should end in order is
// told so the way a browser tells the bridge, by closing its standard input.
#include "child_process.h"

#include <algorithm>
#include <mutex>

#include "platform/syserror.h"
#include "platform/win32.h"
#include "spawn-win32.h"

namespace omrel::devkit {

namespace {

constexpr UINT kKilledExitCode = 1;

// One handle may be inheritable only while a child is being started, so that
// no other child started at the same time picks it up.
std::mutex gStartMu;

// The job every child joins; nullptr when the system would not make one.
HANDLE childJob() {
  static HANDLE job = makeKillOnCloseJob();
  return job;
}

// A handle that is closed at the end of the scope.
struct OwnedHandle {
  HANDLE h = nullptr;
  OwnedHandle() = default;
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

bool allowInheritance(HANDLE h, bool allow) {
  return SetHandleInformation(h, HANDLE_FLAG_INHERIT, allow ? HANDLE_FLAG_INHERIT : 0) != 0;
}

}  // namespace

struct ChildProcess::State {
  HANDLE process = nullptr;
  DWORD pid = 0;

  ~State() {
    if (process == nullptr) return;
    TerminateProcess(process, kKilledExitCode);
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
  }

  ExitStatus status() const {
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return ExitStatus{.signaled = false, .code = static_cast<int>(code)};
  }
};

void ChildProcess::DeleteState::operator()(State* s) const { delete s; }

Error ChildProcess::spawn(const ChildOptions& options) {
  const std::string& program = options.argv[0];
  std::unique_ptr<State, DeleteState> state(new State);
  auto fail = [&](const std::string& what, DWORD code) {
    return Error::make(what + " " + program + ": " + systemError(static_cast<long>(code)).text());
  };

  std::lock_guard startLock(gStartMu);
  // The child's ends of its pipes, and the handles made for it; all closed
  // here once the child has its copies.
  PipeReader childIn;
  PipeWriter childOut, childErr;
  OwnedHandle made[3];
  HANDLE given[3] = {nullptr, nullptr, nullptr};
  const ChildOptions::Stream how[3] = {options.in, options.out, options.err};
  const DWORD stdIds[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    const bool childReads = i == 0;
    switch (how[i]) {
      case ChildOptions::Stream::inherit: {
        // An inheritable duplicate, so the handle itself is left as it is.
        HANDLE mine = GetStdHandle(stdIds[i]);
        if (mine == nullptr || mine == INVALID_HANDLE_VALUE) break;
        if (!DuplicateHandle(GetCurrentProcess(), mine, GetCurrentProcess(), &made[i].h, 0, TRUE,
                             DUPLICATE_SAME_ACCESS)) {
          return fail("start", GetLastError());
        }
        given[i] = made[i].h;
        break;
      }
      case ChildOptions::Stream::null: {
        SECURITY_ATTRIBUTES sa{
            .nLength = sizeof sa, .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
        made[i].h = CreateFileW(L"NUL", childReads ? GENERIC_READ : GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
        if (made[i].h == INVALID_HANDLE_VALUE) return fail("start", GetLastError());
        given[i] = made[i].h;
        break;
      }
      case ChildOptions::Stream::pipe: {
        auto [ends, err] = PipePair::makeForChild(childReads);
        if (err) return err;
        if (childReads) {
          given[i] = reinterpret_cast<HANDLE>(PipePair::nativeHandle(ends.reader));
          childIn = std::move(ends.reader);
          in_ = std::move(ends.writer);
        } else {
          given[i] = reinterpret_cast<HANDLE>(PipePair::nativeHandle(ends.writer));
          (i == 1 ? out_ : err_) = std::move(ends.reader);
          (i == 1 ? childOut : childErr) = std::move(ends.writer);
        }
        if (!allowInheritance(given[i], true)) return fail("start", GetLastError());
        break;
      }
    }
  }

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = given[0];
  si.hStdOutput = given[1];
  si.hStdError = given[2];
  std::wstring line = commandLine(options.argv);
  std::wstring env = environmentBlock(options.env);
  PROCESS_INFORMATION pi{};
  const BOOL started =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                     CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, env.data(), nullptr, &si, &pi);
  const DWORD startCode = started ? 0 : GetLastError();
  for (HANDLE h : given) {
    if (h != nullptr) allowInheritance(h, false);
  }
  if (!started) return fail("start", startCode);
  // Outside the job (the system would not make one or let the child join),
  // the child still ends with the ChildProcess.
  if (HANDLE job = childJob()) AssignProcessToJobObject(job, pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  state->process = pi.hProcess;
  state->pid = pi.dwProcessId;

  pid_ = static_cast<long>(state->pid);
  state_ = std::move(state);
  return {};
}

ExitStatus ChildProcess::wait() {
  WaitForSingleObject(state_->process, INFINITE);
  return state_->status();
}

std::optional<ExitStatus> ChildProcess::waitFor(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  const DWORD bound =
      ms <= 0 ? 0
              : static_cast<DWORD>(std::min<long long>(ms, static_cast<long long>(INFINITE - 1)));
  if (WaitForSingleObject(state_->process, bound) != WAIT_OBJECT_0) return std::nullopt;
  return state_->status();
}

// After the end TerminateProcess fails and changes nothing.
void ChildProcess::terminate() {
  if (state_) TerminateProcess(state_->process, kKilledExitCode);
}

void ChildProcess::kill() {
  if (state_) TerminateProcess(state_->process, kKilledExitCode);
}

// The bridge takes %AppData% as the user's configuration directory.
std::vector<std::pair<std::string, std::optional<std::string>>> configDirEnvironment(
    const std::string& dir) {
  return {{"APPDATA", dir}};
}

std::string bridgeConfigPath(const std::string& dir) { return dir + "\\omrel\\bridge.json"; }

}  // namespace omrel::devkit
