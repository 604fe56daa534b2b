/*
 * Starts and watches child processes on POSIX systems. spawn() sets up each standard stream with
 * posix_spawn file actions, resets the child's signal state and launches the program. Afterwards a
 * State record shared with a waiter thread holds the exit status and a reaped flag under one
 * mutex. wait() and waitFor() sleep on its condition variable until the child is reaped, while
 * kill() and terminate() send a signal only before that.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "spawn-posix.h"

namespace omrel::devkit {

// The waiter thread blocks in waitid() until the child ends, records how,
// and only then reaps it. Until it is reaped the pid cannot be reused, so
// kill() under the lock never signals a stranger.
struct ChildProcess::State {
  pid_t pid = -1;

  std::mutex mu;
  std::condition_variable ended;
  std::optional<ExitStatus> status;  // set once the child has ended
  // Set in the same locked section as status, so a waiter that sees reaped true can rely on status
  // holding a value.
  bool reaped = false;
  std::thread waiter;

  void watch() {
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie, so its pid stays taken while the status is read; the call
    // is retried only on EINTR.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    ExitStatus st;
    // CLD_KILLED and CLD_DUMPED both count as signaled; si_status is then the signal number, and
    // for CLD_EXITED the exit code, e.g. exit 3 gives code 3.
    st.signaled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    st.code = info.si_status;
    // The lock is held across the reap, so signal() either runs while the zombie still holds the
    // pid or afterwards sees reaped true.
    std::lock_guard lock(mu);
    status = st;
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
    ended.notify_all();
  }

  // After reaping this does nothing, which is why kill() once the child has ended is harmless.
  void signal(int sig) {
    std::lock_guard lock(mu);
    if (!reaped) ::kill(pid, sig);
  }

  // Killing first makes watch() return, so the join does not block for as long as the child would
  // run.
  ~State() {
    if (waiter.joinable()) {
      signal(SIGKILL);
      waiter.join();
    }
  }
};

namespace {

Error spawnError(const std::string& what, const std::string& program, int err) {
  return Error::make(what + " " + program + ": " + std::strerror(err));
}

// RAII for the spawn attribute and file-action objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

void ChildProcess::DeleteState::operator()(State* s) const { delete s; }

Error ChildProcess::spawn(const ChildOptions& options) {
  const std::string& program = options.argv[0];
  std::unique_ptr<State, DeleteState> state(new State);
  SpawnSetup setup;

  // The child's ends of the pipes; closed here once the child has its copies.
  PipeReader childIn;
  PipeWriter childOut, childErr;
  // childReads picks the pipe direction and the /dev/null open mode; the end this process keeps
  // goes to in_, out_ or err_, and the child's end to a local that closes it when spawn returns.
  auto arrange = [&](ChildOptions::Stream how, int target, bool childReads) -> Error {
    switch (how) {
      case ChildOptions::Stream::inherit:
        return {};
      case ChildOptions::Stream::null:
        posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                         childReads ? O_RDONLY : O_WRONLY, 0);
        return {};
      case ChildOptions::Stream::pipe:
        break;
    }
    auto [ends, err] = PipePair::makeForChild(childReads);
    if (err) return err;
    intptr_t childFd;
    if (childReads) {
      childFd = PipePair::nativeHandle(ends.reader);
      childIn = std::move(ends.reader);
      in_ = std::move(ends.writer);
    } else {
      childFd = PipePair::nativeHandle(ends.writer);
      (target == STDOUT_FILENO ? out_ : err_) = std::move(ends.reader);
      (target == STDOUT_FILENO ? childOut : childErr) = std::move(ends.writer);
    }
    // dup2 clears close-on-exec on the copy the child keeps.
    posix_spawn_file_actions_adddup2(&setup.actions, static_cast<int>(childFd), target);
    return {};
  };
  if (Error e = arrange(options.in, STDIN_FILENO, true)) return e;
  if (Error e = arrange(options.out, STDOUT_FILENO, false)) return e;
  if (Error e = arrange(options.err, STDERR_FILENO, false)) return e;

  // Whatever this process blocks or ignores (SIGPIPE, signals a tool waits
  // for), the child starts with the defaults.
  sigset_t all, none;
  sigfillset(&all);
  // SIGKILL and SIGSTOP cannot have their disposition changed, so they are left out of the set.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // envStrings and argvStrings own the characters that envp and argv point into, so they must
  // outlive the spawn call.
  std::vector<std::string> envStrings = environmentWith(options.env);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvStrings = options.argv;
  std::vector<char*> argv;
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid;
  // "cat" is looked up on PATH with posix_spawnp; "/nonexistent/omrel-bridge" is run as given.
  bool search = program.find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(),
                                 envp.data())
                  : posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(),
                                envp.data());
  // posix_spawn returns an error number rather than setting errno, e.g. "start
  // omrel-no-such-program: " followed by the system's text.
  if (rc != 0) return spawnError("start", program, rc);
  state->pid = pid;
  // The raw pointer stays valid because the State moves into state_ and is deleted only after its
  // destructor joins this thread.
  State* raw = state.get();
  state->waiter = std::thread([raw] { raw->watch(); });

  pid_ = static_cast<long>(state->pid);
  state_ = std::move(state);
  return {};
}

ExitStatus ChildProcess::wait() {
  std::unique_lock lock(state_->mu);
  state_->ended.wait(lock, [&] { return state_->reaped; });
  return *state_->status;
}

std::optional<ExitStatus> ChildProcess::waitFor(std::chrono::steady_clock::duration d) {
  std::unique_lock lock(state_->mu);
  // nullopt when the time runs out first; a child that has ended but is not yet reaped still
  // counts as running.
  if (!state_->ended.wait_for(lock, d, [&] { return state_->reaped; })) return std::nullopt;
  return state_->status;
}

void ChildProcess::terminate() {
  if (state_) state_->signal(SIGTERM);
}

void ChildProcess::kill() {
  if (state_) state_->signal(SIGKILL);
}

std::vector<std::pair<std::string, std::optional<std::string>>> configDirEnvironment(
    const std::string& dir) {
#if defined(__APPLE__)
  return {{"HOME", dir}};
#else
  return {{"XDG_CONFIG_HOME", dir}};
#endif
}

std::string bridgeConfigPath(const std::string& dir) {
#if defined(__APPLE__)
  return dir + "/Library/Application Support/omrel/bridge.json";
#else
  return dir + "/omrel/bridge.json";
#endif
}

}  // namespace omrel::devkit
