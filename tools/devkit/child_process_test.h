// Test support for child processes and pipes, shared by the -posix and
// -win32 tests (header only, used by the tests alone). The child programs
// differ by platform; what a test does with them is here.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "child_process.h"
#include "pipe.h"

namespace omrel::devkit::testing {

// Everything the reader yields until end of input, failing the test on any
// other error. The read gives up after bound.
inline std::string readAll(PipeReader& r, std::chrono::seconds bound) {
  r.setDeadline(std::chrono::steady_clock::now() + bound);
  std::string out;
  char buf[4096];
  for (;;) {
    auto [n, err] = r.read(buf);
    out.append(buf, n);
    if (err) {
      EXPECT_TRUE(err.is(errEOF)) << err.text();
      return out;
    }
  }
}

inline ChildProcess startOrFail(const ChildOptions& options) {
  auto [child, err] = ChildProcess::start(options);
  EXPECT_FALSE(err) << err.text();
  return std::move(child);
}

// child copies its standard input to its output, then writes "oops\n" to its
// errors: more than a pipe holds at once passes through whole, and each of
// its streams ends within bound.
inline void expectStandardStreamsArePipes(ChildProcess& child, std::chrono::seconds bound) {
  std::string payload(300000, 'x');  // more than a pipe holds at once
  std::thread writer([&] {
    EXPECT_FALSE(child.in().write(payload));
    child.in().close();
  });
  EXPECT_EQ(readAll(child.out(), bound), payload);
  writer.join();
  EXPECT_EQ(readAll(child.err(), bound), "oops\n");
}

// A read of an empty pipe stops at its deadline, and without one when
// another thread interrupts it.
inline void expectReadStopsAtTheDeadlineAndOnInterrupt(PipePair::Ends& ends) {
  using namespace std::chrono_literals;
  char buf[16];
  ends.reader.setDeadline(std::chrono::steady_clock::now() + 10ms);
  auto timedOut = ends.reader.read(buf);
  EXPECT_TRUE(timedOut.err.is(errPipeTimeout)) << timedOut.err.text();

  ends.reader.setDeadline(std::nullopt);
  std::thread stopper([&] { ends.reader.interrupt(); });
  auto interrupted = ends.reader.read(buf);
  stopper.join();
  EXPECT_TRUE(interrupted.err.is(errPipeInterrupted)) << interrupted.err.text();
}

// Writes to a child that never reads (sleeper) fill the pipe and hit their
// deadline; writes to a child that has ended (gone, which exits with 0)
// fail instead of ending this process.
inline void expectWritesToAChildThatStoppedReadingFail(const ChildOptions& sleeper,
                                                       const ChildOptions& gone) {
  using namespace std::chrono_literals;
  ChildProcess reading = startOrFail(sleeper);
  reading.in().setDeadline(std::chrono::steady_clock::now() + 50ms);
  Error full = reading.in().write(std::string(1 << 20, 'x'));
  EXPECT_TRUE(full.is(errPipeTimeout)) << full.text();

  ChildProcess ended = startOrFail(gone);
  EXPECT_EQ(ended.wait().code, 0);
  EXPECT_TRUE(ended.in().write("hello"));
}

// Programs that cannot be started fail to start, with the program's name in
// the error, and leave no child.
inline void expectMissingProgramsFailToStart(std::initializer_list<std::string> programs) {
  for (const std::string& program : programs) {
    auto [child, err] = ChildProcess::start({.argv = {program}});
    ASSERT_TRUE(err) << program;
    EXPECT_NE(err.text().find(program), std::string::npos) << err.text();
    EXPECT_FALSE(child.started());
  }
}

}  // namespace omrel::devkit::testing
