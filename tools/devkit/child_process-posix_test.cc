/*
 * Checks the POSIX child process code with shell commands and standard tools as children. It
 * covers pipes, exit codes and signals, environment changes, the child's signal state, failure to
 * start, bounded waits, kills and cleanup in the destructor. Shared expectations come from
 * child_process_test.h, so the Windows tests check the same things.
 */
#include "child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>

#include "child_process_test.h"

namespace omrel::devkit {
namespace {

using namespace std::chrono_literals;
using testing::readAll;
using testing::startOrFail;

TEST(ChildProcessTest, StandardStreamsArePipes) {
  // cat copies standard input to output, then the shell writes oops to standard error, so all
  // three pipes carry data.
  ChildProcess child = startOrFail({.argv = {"sh", "-c", "cat; echo oops >&2"}});
  testing::expectStandardStreamsArePipes(child, 30s);
  ExitStatus st = child.wait();
  EXPECT_FALSE(st.signaled);
  EXPECT_EQ(st.code, 0);
}

// kill $$ makes the shell signal itself, e.g. SIGTERM gives code 15, shellCode 128 + 15 = 143 and
// "killed by signal 15".
TEST(ChildProcessTest, ReportsHowTheChildEnded) {
  struct Case {
    const char* script;
    bool signaled;
    int code;
    int shellCode;
    const char* text;
  } cases[] = {
      {"exit 0", false, 0, 0, "exit status 0"},
      {"exit 3", false, 3, 3, "exit status 3"},
      {"kill -TERM $$", true, SIGTERM, 128 + SIGTERM, "killed by signal 15"},
      {"kill -KILL $$", true, SIGKILL, 128 + SIGKILL, "killed by signal 9"},
  };
  for (const Case& c : cases) {
    // Every stream is on the null device, so no child waits on a pipe nobody reads.
    ChildProcess child = startOrFail({.argv = {"sh", "-c", c.script},
                                      .in = ChildOptions::Stream::null,
                                      .out = ChildOptions::Stream::null,
                                      .err = ChildOptions::Stream::null});
    ExitStatus st = child.wait();
    EXPECT_EQ(st.signaled, c.signaled) << c.script;
    EXPECT_EQ(st.code, c.code) << c.script;
    EXPECT_EQ(st.shellCode(), c.shellCode) << c.script;
    EXPECT_EQ(st.text(), c.text) << c.script;
  }
}

TEST(ChildProcessTest, EnvironmentOverridesSetAndRemoveVariables) {
  ::setenv("OMREL_DEVKIT_TEST_REMOVED", "still here", 1);
  // ${VAR-unset} prints unset only when the variable is absent, telling removal from an empty
  // value; ${PATH:+path} shows untouched variables are still inherited.
  ChildProcess child = startOrFail(
      {.argv = {"sh", "-c",
                "printf '%s|%s|%s' \"$XDG_CONFIG_HOME\" \"${OMREL_DEVKIT_TEST_REMOVED-unset}\" "
                "\"${PATH:+path}\""},
       .env = {{"XDG_CONFIG_HOME", "/tmp/some config"},
               {"OMREL_DEVKIT_TEST_REMOVED", std::nullopt}},
       .in = ChildOptions::Stream::null});
  EXPECT_EQ(readAll(child.out(), 30s), "/tmp/some config|unset|path");
  EXPECT_EQ(child.wait().code, 0);
  ::unsetenv("OMREL_DEVKIT_TEST_REMOVED");
}

TEST(ChildProcessTest, ChildStartsWithDefaultSignalsAndNoMask) {
  // The child's blocked and ignored masks are read from Linux's /proc.
  if (!std::ifstream("/proc/self/status")) GTEST_SKIP() << "no /proc on this system";
  // This process ignores SIGPIPE (pipe.h) and blocks SIGUSR1 in this thread;
  // neither may reach the child.
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // Blocked only around the start, so SIGUSR1 is in the mask the child would inherit.
  pthread_sigmask(SIG_BLOCK, &usr1, &old);
  ChildProcess child = startOrFail({.argv = {"grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"},
                                    .in = ChildOptions::Stream::null});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  std::string lines = readAll(child.out(), 30s);
  EXPECT_EQ(child.wait().code, 0);
  // Signals 1..31 only: the C library may keep its own real-time signals.
  for (const char* name : {"SigBlk:\t", "SigIgn:\t"}) {
    size_t at = lines.find(name);
    ASSERT_NE(at, std::string::npos) << lines;
    // at + 8 skips the label and its tab; the 16 hex digits are the mask, bit n-1 standing for
    // signal n, so 0x7fffffff covers signals 1 to 31.
    uint64_t bits = std::stoull(lines.substr(at + 8, 16), nullptr, 16);
    EXPECT_EQ(bits & 0x7fffffffu, 0u) << lines;
  }
}

// A path with a slash goes to posix_spawn, a bare name to posix_spawnp.
TEST(ChildProcessTest, MissingProgramFailsToStartWithItsName) {
  testing::expectMissingProgramsFailToStart({"/nonexistent/omrel-bridge", "omrel-no-such-program"});
}

TEST(ChildProcessTest, WaitForIsBoundedAndKillEndsTheChild) {
  ChildProcess child = startOrFail({.argv = {"cat"}, .out = ChildOptions::Stream::null});
  // cat waits on its open input pipe, so it is still running after 20 ms.
  EXPECT_FALSE(child.waitFor(20ms).has_value());
  child.kill();
  auto st = child.waitFor(30s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->signaled);
  EXPECT_EQ(st->code, SIGKILL);
  child.kill();  // after the end: nothing happens
  EXPECT_EQ(child.wait().code, SIGKILL);
}

TEST(ChildProcessTest, DestroyingARunningChildKillsAndReapsIt) {
  long pid;
  {
    ChildProcess child = startOrFail({.argv = {"cat"}});
    pid = child.pid();
    // Signal 0 only checks that the pid exists.
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);
  }
  // A zombie would still accept signal 0, so ESRCH shows the child was reaped as well as killed.
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(PipeTest, ReadStopsAtTheDeadlineAndOnInterrupt) {
  auto made = PipePair::make();
  ASSERT_FALSE(made.err) << made.err.text();
  testing::expectReadStopsAtTheDeadlineAndOnInterrupt(made.value);
}

TEST(PipeTest, WritesToAChildThatStoppedReadingFail) {
  // sleep never reads its input, and true ends at once.
  testing::expectWritesToAChildThatStoppedReadingFail({.argv = {"sleep", "600"}},
                                                      {.argv = {"true"}});
}

}  // namespace
}  // namespace omrel::devkit
