// What child processes share on every platform: starting one (the platform
// spawns it), the record of a started child (its id and its pipe ends) and
// how it ended, as text.
#include "child_process.h"

namespace omrel::devkit {

std::string ExitStatus::text() const {
  return (signaled ? "killed by signal " : "exit status ") + std::to_string(code);
}

Result<ChildProcess> ChildProcess::start(const ChildOptions& options) {
  if (options.argv.empty()) return {{}, Error::make("start a child process: no program given")};
  ChildProcess child;
  if (Error err = child.spawn(options)) return {{}, err};
  return {std::move(child), {}};
}

bool ChildProcess::started() const { return state_ != nullptr; }
long ChildProcess::pid() const { return state_ ? pid_ : -1; }

PipeWriter& ChildProcess::in() { return in_; }
PipeReader& ChildProcess::out() { return out_; }
PipeReader& ChildProcess::err() { return err_; }

}  // namespace omrel::devkit
