// Starting a program the way a browser starts a native-messaging host: with
// its standard input, output and error on pipes, in the folder that holds the
// program, with this process's environment. hostprocess-posix.cc and
// hostprocess-win32.cc hold the two implementations.
//
// A ChildProcess's three streams may each be used by a different thread at
// the same time (one writer of input, one reader of output, one reader of
// errors); kill may be called from any thread. Destroying it kills the
// program if it still runs and reaps it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/byteio.h"
#include "base/error.h"

namespace omrel::setup {

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual ByteWriter& input() = 0;
  // Closes the program's standard input: it reads end of input.
  virtual void closeInput() = 0;
  virtual ByteReader& output() = 0;
  virtual ByteReader& errors() = 0;
  virtual void kill() = 0;
  // Waits for the program to end: "exited with status N" or, on POSIX
  // systems, "was ended by signal N".
  virtual std::string wait() = 0;
};

[[nodiscard]] Result<std::unique_ptr<ChildProcess>> startProcess(
    const std::string& program, const std::vector<std::string>& args,
    const std::string& workingDir);

}  // namespace omrel::setup
