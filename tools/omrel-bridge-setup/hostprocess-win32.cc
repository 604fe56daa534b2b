#include "hostprocess.h"

#include <mutex>

#include "platform/pipe.h"
#include "platform/syserror.h"
#include "platform/wide.h"
#include "platform/win32.h"

namespace omrel::setup {
namespace {

class HandleReader final : public ByteReader {
 public:
  explicit HandleReader(HANDLE h) : h_(h) {}
  Result<size_t> read(std::span<char> buf) override {
    DWORD got = 0;
    if (!ReadFile(h_, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
      const DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE) return {0, errEOF};  // the program closed its end
      return {0, systemError(static_cast<long>(code))};
    }
    if (got == 0) return {0, errEOF};
    return {static_cast<size_t>(got), {}};
  }

 private:
  HANDLE h_;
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
  Win32Child(HANDLE process, HANDLE in, HANDLE out, HANDLE err)
      : process_(process), in_(in), out_(out), err_(err), inW_(in_), outR_(out_), errR_(err_) {}
  ~Win32Child() override {
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
      kill();
      WaitForSingleObject(process_, INFINITE);
    }
    closeInput();
    CloseHandle(out_);
    CloseHandle(err_);
    CloseHandle(process_);
  }
  ByteWriter& input() override { return inW_; }
  void closeInput() override {
    std::lock_guard<std::mutex> g(mu_);
    if (in_ != nullptr) CloseHandle(in_);
    in_ = nullptr;
  }
  ByteReader& output() override { return outR_; }
  ByteReader& errors() override { return errR_; }
  void kill() override { TerminateProcess(process_, 1); }
  std::string wait() override {
    WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(process_, &code))
      return "could not be waited for: " + lastSystemError().text();
    return "exited with status " + std::to_string(code);
  }

 private:
  HANDLE process_, in_, out_, err_;
  HandleWriter inW_;
  HandleReader outR_, errR_;
  std::mutex mu_;
};

// One argument as the C runtime's command-line parser reads it back.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      cmd.append(backslashes * 2 + 1, L'\\');
    else
      cmd.append(backslashes, L'\\');
    backslashes = 0;
    cmd += c;
  }
  cmd.append(backslashes * 2, L'\\');
  cmd += L'"';
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> startProcess(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   const std::string& workingDir) {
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

  std::wstring cmd;
  appendQuoted(cmd, toWide(program));
  for (const std::string& a : args) {
    cmd += L' ';
    appendQuoted(cmd, toWide(a));
  }
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in.read.get();
  si.hStdOutput = out.write.get();
  si.hStdError = err.write.get();
  PROCESS_INFORMATION pi{};
  const std::wstring wprogram = toWide(program), wdir = toWide(workingDir);
  if (!CreateProcessW(wprogram.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                      nullptr, wdir.c_str(), &si, &pi)) {
    return {nullptr, lastSystemError()};
  }
  CloseHandle(pi.hThread);
  return {std::make_unique<Win32Child>(pi.hProcess, in.write.release(), out.read.release(),
                                       err.read.release()),
          {}};
}

}  // namespace omrel::setup
