#include "hostprocess.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/pipe.h"
#include "platform/syserror.h"
#include "spawn-posix.h"

namespace omrel::setup {
namespace {

// Reads one pipe until its end, or until the stop pipe becomes readable.
class FdReader final : public ByteReader {
 public:
  FdReader(int fd, int stop) : fd_(fd), stop_(stop) {}
  Result<size_t> read(std::span<char> buf) override {
    for (;;) {
      pollfd fds[2] = {{stop_, POLLIN, 0}, {fd_, POLLIN, 0}};
      const int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return {0, lastSystemError()};
      }
      if (fds[0].revents != 0) return {0, errEOF};
      if (fds[1].revents == 0) continue;
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (n == 0) return {0, errEOF};
      if (errno != EINTR) return {0, lastSystemError()};
    }
  }

 private:
  int fd_, stop_;
};

class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(int& fd) : fd_(fd) {}
  Error write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno != EINTR) {
        return lastSystemError();
      }
    }
    return {};
  }

 private:
  int& fd_;
};

class PosixChild final : public ChildProcess {
 public:
  PosixChild(pid_t pid, int in, int out, int err, PipeEnds stop)
      : pid_(pid),
        in_(in),
        out_(out),
        err_(err),
        stop_(std::move(stop)),
        inW_(in_),
        outR_(out_, stop_.read.get()),
        errR_(err_, stop_.read.get()) {}
  ~PosixChild() override {
    if (!reaped_) {
      kill();
      (void)wait();
    }
    closeInput();
    ::close(out_);
    ::close(err_);
  }
  ByteWriter& input() override { return inW_; }
  void closeInput() override {
    std::lock_guard<std::mutex> g(mu_);
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  ByteReader& output() override { return outR_; }
  ByteReader& errors() override { return errR_; }
  void kill() override {
    std::lock_guard<std::mutex> g(mu_);
    // The whole process group: a program the host started in turn may hold
    // the pipes open. The group outlives its leader while members remain,
    // and its id is not reused before they are gone.
    ::kill(-pid_, SIGKILL);
  }
  void stopReading() override {
    const char byte = 0;
    while (::write(stop_.write.get(), &byte, 1) < 0 && errno == EINTR) {
    }
  }
  std::string wait() override {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    {
      std::lock_guard<std::mutex> g(mu_);
      reaped_ = true;
    }
    if (r < 0) return "could not be waited for: " + lastSystemError().text();
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status));
    return "ended";
  }

 private:
  pid_t pid_;
  int in_, out_, err_;
  PipeEnds stop_;  // written once by stopReading, never read
  FdWriter inW_;
  FdReader outR_, errR_;
  std::mutex mu_;
  bool reaped_ = false;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> startProcess(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   const std::string& workingDir,
                                                   const EnvOverrides& env) {
  // A program that exits before reading its input must not end this one
  // with SIGPIPE when the hello is written.
  static const bool ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignored;
  // Other programs started meanwhile inherit no end; the child gets its own
  // through dup2.
  PipeEnds in, out, err, stop;
  for (PipeEnds* p : {&in, &out, &err, &stop}) {
    auto [ends, perr] = openPipe();
    if (perr) return {nullptr, perr};
    *p = std::move(ends);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.read.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err.write.get(), 2);
  posix_spawn_file_actions_addchdir_np(&fa, workingDir.c_str());
  // The child starts with SIGPIPE at its default, as under a browser, in a
  // process group of its own, so that kill reaches what it starts.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::pair<std::string, std::optional<std::string>>> changes(env.begin(),
                                                                                env.end());
  std::vector<std::string> envStrings = devkit::environmentWith(changes);
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return {nullptr, systemError(rc)};
  return {std::make_unique<PosixChild>(pid, in.write.release(), out.read.release(),
                                       err.read.release(), std::move(stop)),
          {}};
}

Result<std::string> makePrivateTempFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string templ =
      std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/omrel-bridge-setup.XXXXXX";
  // mkdtemp makes it 0700.
  if (::mkdtemp(templ.data()) == nullptr) return {{}, lastSystemError()};
  return {std::move(templ), {}};
}

}  // namespace omrel::setup
