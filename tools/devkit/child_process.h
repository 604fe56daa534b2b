// A child process started with its standard streams on pipes, for driving the
// bridge from a tool or a test.
//
// ChildProcess::start runs a program with arguments and optional changes to
// the environment (for example XDG_CONFIG_HOME pointing at a test's
// configuration directory). Each standard stream is a pipe held by the
// ChildProcess, inherited from this process, or the null device. The child
// starts with the default disposition of every signal and an empty signal
// mask, whatever this process has set up.
//
// The ChildProcess owns the child: destroying it while the child runs kills
// the child (SIGKILL) and reaps it, so no process is left behind. wait(),
// waitFor(), kill() and terminate() may be called from any thread, the
// destructor only once no other thread uses the object. The pipe ends are
// used as pipe.h says.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "pipe.h"

namespace omrel::devkit {

// How a child process ended.
struct ExitStatus {
  bool signaled = false;  // ended by a signal rather than by exiting
  int code = 0;           // the exit status, or the signal number when signaled

  // The shell's convention: the exit status, or 128 + the signal number.
  int shellCode() const { return signaled ? 128 + code : code; }
  // "exit status N" or "killed by signal N".
  std::string text() const;
};

struct ChildOptions {
  enum class Stream { pipe, inherit, null };

  // argv[0] is the program; a name without a slash is looked up on PATH.
  std::vector<std::string> argv = {};
  // Variables to set (a value) or remove (nullopt) on top of this process's
  // environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env = {};
  Stream in = Stream::pipe;
  Stream out = Stream::pipe;
  Stream err = Stream::pipe;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() = default;
  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the program. Fails when it cannot be started (not found, not
  // executable), with the program's name in the text.
  static Result<ChildProcess> start(const ChildOptions& options);

  bool started() const;
  long pid() const;

  // The ends of the child's standard streams that this process holds; closed
  // (isOpen() false) for a stream that is not a pipe.
  PipeWriter& in();
  PipeReader& out();
  PipeReader& err();

  // Waits until the child has ended.
  ExitStatus wait();
  // Waits at most d; nullopt when the child is still running.
  std::optional<ExitStatus> waitFor(std::chrono::steady_clock::duration d);
  // Asks the child to end (SIGTERM) / ends it at once (SIGKILL). Nothing
  // happens once the child has ended.
  void terminate();
  void kill();

 private:
  // Starts the program of options (argv not empty) with its streams as
  // options says, filling in this record (child_process-posix.cc, -win32.cc).
  Error spawn(const ChildOptions& options);

  // How the platform waits for the child and ends it
  // (child_process-posix.cc, child_process-win32.cc).
  struct State;
  struct DeleteState {
    void operator()(State* s) const;  // where State is complete
  };
  long pid_ = -1;
  PipeWriter in_;
  PipeReader out_;
  PipeReader err_;
  // Last, so that it is destroyed first: the child is killed and reaped
  // before its pipes close.
  std::unique_ptr<State, DeleteState> state_;
};

// The environment changes that make a bridge started as a child use dir as
// the user's configuration directory, and the path of the configuration file
// inside it (dir/omrel/bridge.json on Linux).
std::vector<std::pair<std::string, std::optional<std::string>>> configDirEnvironment(
    const std::string& dir);
std::string bridgeConfigPath(const std::string& dir);

}  // namespace omrel::devkit
