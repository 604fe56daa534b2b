// Starting a program the way a browser starts a native-messaging host: with
// its standard input, output and error on pipes, in the folder that holds the
// program, with this process's environment (plus the variables given). On
// POSIX systems the program leads a process group of its own, on Windows it
// runs in a job object, so that kill ends what it started as well.
// hostprocess-posix.cc and hostprocess-win32.cc hold the two implementations.
//
// A ChildProcess's three streams may each be used by a different thread at
// the same time (one writer of input, one reader of output, one reader of
// errors); wait may block in a fourth; kill and stopReading may be called
// from any thread. Destroying it kills the program if it still runs and
// reaps it; wait must have returned or not be running by then.
#pragma once

#include <memory>
#include <string>
#include <utility>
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
  // Ends the program and whatever it started that is still in its process
  // group (POSIX) or job (Windows). A program that left its group (setsid)
  // is out of reach.
  virtual void kill() = 0;
  // Makes blocked and later reads of output() and errors() end at once with
  // errEOF, for pipes a program out of reach still holds open.
  virtual void stopReading() = 0;
  // Waits for the program to end: "exited with status N" or, on POSIX
  // systems, "was ended by signal N".
  virtual std::string wait() = 0;
};

using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

[[nodiscard]] Result<std::unique_ptr<ChildProcess>> startProcess(
    const std::string& program, const std::vector<std::string>& args, const std::string& workingDir,
    const EnvOverrides& env = {});

// A new, empty folder only this user may enter, in the system's folder for
// temporary files.
[[nodiscard]] Result<std::string> makePrivateTempFolder();

}  // namespace omrel::setup
