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
#include <cwctype>
#include <map>
#include <mutex>

#include "platform/syserror.h"
#include "platform/wide.h"
#include "platform/win32.h"

namespace omrel::devkit {

namespace {

constexpr UINT kKilledExitCode = 1;

// One handle may be inheritable only while a child is being started, so that
// no other child started at the same time picks it up.
std::mutex gStartMu;

// The job every child joins; nullptr when the system would not make one.
HANDLE childJob() {
  static HANDLE job = [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (j == nullptr) return j;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(j);
      return HANDLE{nullptr};
    }
    return j;
  }();
  return job;
}

// argv as one command line that CommandLineToArgvW and the C runtime split
// back into the same arguments.
std::wstring commandLine(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += L' ';
    const std::wstring w = toWide(arg);
    if (!w.empty() && w.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      line += w;
      continue;
    }
    line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : w) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      // Backslashes before a quote are doubled, and the quote escaped.
      line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
      backslashes = 0;
      line += c;
    }
    // Before the closing quote too.
    line.append(2 * backslashes, L'\\');
    line += L'"';
  }
  return line;
}

// Environment names compare without regard to case on Windows.
struct NameLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](wchar_t x, wchar_t y) { return std::towupper(x) < std::towupper(y); });
  }
};

// This process's environment with the changes, as a block for
// CREATE_UNICODE_ENVIRONMENT: NAME=VALUE strings, each ended by a NUL, and
// one more NUL.
std::wstring environmentBlock(const ChildOptions& options) {
  std::map<std::wstring, std::wstring, NameLess> vars;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* e = env; *e != L'\0'; e += wcslen(e) + 1) {
      std::wstring_view kv(e);
      // Names of the hidden per-drive variables ("=C:") start with "=".
      const size_t eq = kv.find(L'=', 1);
      if (eq == std::wstring_view::npos) continue;
      vars[std::wstring(kv.substr(0, eq))] = std::wstring(kv.substr(eq + 1));
    }
    FreeEnvironmentStringsW(env);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      vars[toWide(name)] = toWide(*value);
    } else {
      vars.erase(toWide(name));
    }
  }
  std::wstring block;
  for (const auto& [name, value] : vars) {
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
  }
  block += L'\0';
  return block;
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
  std::wstring env = environmentBlock(options);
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
