#include "hostprocess.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "platform/pipe.h"
#include "platform/syserror.h"
#include "platform/wide.h"
#include "platform/win32.h"
#include "spawn-win32.h"

namespace omrel::setup {
namespace {

class HandleReader final : public ByteReader {
 public:
  HandleReader(HANDLE h, const std::atomic<bool>& stopped) : h_(h), stopped_(stopped) {}
  Result<size_t> read(std::span<char> buf) override {
    if (stopped_.load()) return {0, errEOF};
    DWORD got = 0;
    if (!ReadFile(h_, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
      const DWORD code = GetLastError();
      // The program closed its end, or stopReading cancelled the read.
      if (code == ERROR_BROKEN_PIPE || code == ERROR_OPERATION_ABORTED) return {0, errEOF};
      return {0, systemError(static_cast<long>(code))};
    }
    if (got == 0) return {0, errEOF};
    return {static_cast<size_t>(got), {}};
  }

 private:
  HANDLE h_;
  const std::atomic<bool>& stopped_;
};

class HandleWriter final : public ByteWriter {
 public:
  explicit HandleWriter(HANDLE& h) : h_(h) {}
  Error write(std::string_view data) override {
    while (!data.empty()) {
      DWORD wrote = 0;
      if (!WriteFile(h_, data.data(), static_cast<DWORD>(data.size()), &wrote, nullptr))
        return lastSystemError();
      data.remove_prefix(wrote);
    }
    return {};
  }

 private:
  HANDLE& h_;
};

class Win32Child final : public ChildProcess {
 public:
  Win32Child(HANDLE process, HANDLE job, HANDLE in, HANDLE out, HANDLE err)
      : process_(process),
        job_(job),
        in_(in),
        out_(out),
        err_(err),
        inW_(in_),
        outR_(out_, stopped_),
        errR_(err_, stopped_) {}
  ~Win32Child() override {
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
      kill();
      WaitForSingleObject(process_, INFINITE);
    }
    closeInput();
    CloseHandle(out_);
    CloseHandle(err_);
    CloseHandle(process_);
    // The job is made to end what is left in it when its last handle closes.
    CloseHandle(job_);
  }
  ByteWriter& input() override { return inW_; }
  void closeInput() override {
    std::lock_guard<std::mutex> g(mu_);
    if (in_ != nullptr) CloseHandle(in_);
    in_ = nullptr;
  }
  ByteReader& output() override { return outR_; }
  ByteReader& errors() override { return errR_; }
  void kill() override {
    // Every process of the job: what the host started goes with it.
    TerminateJobObject(job_, 1);
    TerminateProcess(process_, 1);
  }
  void stopReading() override {
    // Synchronous reads blocked on the two pipes, in whichever thread.
    CancelIoEx(out_, nullptr);
    CancelIoEx(err_, nullptr);
    stopped_.store(true);
  }
  std::string wait() override {
    WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(process_, &code))
      return "could not be waited for: " + lastSystemError().text();
    return "exited with status " + std::to_string(code);
  }

 private:
  HANDLE process_, job_, in_, out_, err_;
  HandleWriter inW_;
  std::atomic<bool> stopped_{false};
  HandleReader outR_, errR_;
  std::mutex mu_;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> startProcess(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   const std::string& workingDir,
                                                   const EnvOverrides& env) {
  PipeEnds in, out, err;
  for (PipeEnds* p : {&in, &out, &err}) {
    auto [ends, perr] = openPipe();
    if (perr) return {nullptr, perr};
    *p = std::move(ends);
  }
  // Only the child's ends are inherited.
  for (const PipeEnd* childEnd : {&in.read, &out.write, &err.write}) {
    if (!SetHandleInformation(childEnd->get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
      return {nullptr, lastSystemError()};
  }

  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring cmd = devkit::commandLine(argv);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in.read.get();
  si.hStdOutput = out.write.get();
  si.hStdError = err.write.get();
  PROCESS_INFORMATION pi{};
  const std::wstring wprogram = toWide(program), wdir = toWide(workingDir);
  const std::vector<std::pair<std::string, std::optional<std::string>>> changes(env.begin(),
                                                                                env.end());
  std::wstring block = devkit::environmentBlock(changes);
  HANDLE job = devkit::makeKillOnCloseJob();
  if (job == nullptr) return {nullptr, lastSystemError()};
  // Started suspended and put in the job before it runs, so that nothing it
  // starts escapes the job.
  if (!CreateProcessW(wprogram.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT,
                      block.data(), wdir.c_str(), &si, &pi)) {
    const Error e = lastSystemError();
    CloseHandle(job);
    return {nullptr, e};
  }
  if (!AssignProcessToJobObject(job, pi.hProcess)) {
    const Error e = lastSystemError();
    TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(job);
    return {nullptr, Error::wrap("put the program in a job object: ", e)};
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  return {std::make_unique<Win32Child>(pi.hProcess, job, in.write.release(), out.read.release(),
                                       err.read.release()),
          {}};
}

Result<std::string> makePrivateTempFolder() {
  wchar_t base[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH) return {{}, lastSystemError()};
  // Under the user's own temporary folder, which other users cannot enter;
  // a name that exists already is tried again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring dir = std::wstring(base, n) + L"omrel-bridge-setup-" +
                             std::to_wstring(GetCurrentProcessId()) + L"-" +
                             std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(attempt);
    if (CreateDirectoryW(dir.c_str(), nullptr)) return {fromWide(dir), {}};
    if (GetLastError() != ERROR_ALREADY_EXISTS) return {{}, lastSystemError()};
  }
  return {{}, Error::make("cannot make a temporary folder")};
}

}  // namespace omrel::setup
