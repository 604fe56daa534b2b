// The Windows side of child processes and pipes. The child is this test
// program itself, started again with OMREL_DEVKIT_CHILD naming what it should
// do; it does that before main() and ends.
#include "child_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "child_process_test.h"
#include "platform/wide.h"
#include "platform/win32.h"

// After <windows.h>, which it needs.
#include <shellapi.h>

namespace omrel::devkit {
namespace {

using namespace std::chrono_literals;
using testing::readAll;
using testing::startOrFail;

// Writes straight to a standard handle; failures and short writes are ignored.
void writeOut(DWORD which, std::string_view s) {
  DWORD put = 0;
  WriteFile(GetStdHandle(which), s.data(), static_cast<DWORD>(s.size()), &put, nullptr);
}

// The full path of this test program, used to start it again as a child.
std::string self() {
  wchar_t path[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  return fromWide(std::wstring_view(path, n));
}

// What the child does, by mode; returns its exit status.
int childMain(std::string_view mode) {
  // One 64 KiB buffer for every mode that reads.
  char buf[65536];
  DWORD got = 0;
  // Copies input to output until ReadFile fails or returns 0 bytes, then writes oops to standard
  // error, like cat and echo in the POSIX test.
  if (mode == "cat") {
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0)
      writeOut(STD_OUTPUT_HANDLE, std::string_view(buf, got));
    writeOut(STD_ERROR_HANDLE, "oops\n");
    return 0;
  }
  // exit:3 exits with 3; atoi gives 0 for text that is not a number.
  if (mode.starts_with("exit:")) return std::atoi(std::string(mode.substr(5)).c_str());
  // Prints both test variables, unset for an absent one, and whether PATH was inherited.
  if (mode == "env") {
    auto var = [](const char* name) {
      const char* v = std::getenv(name);
      return std::string(v != nullptr ? v : "unset");
    };
    writeOut(STD_OUTPUT_HANDLE, var("OMREL_DEVKIT_TEST_SET") + "|" +
                                    var("OMREL_DEVKIT_TEST_REMOVED") + "|" +
                                    (std::getenv("PATH") != nullptr ? "path" : "no path"));
    return 0;
  }
  if (mode == "args") {
    // Each argument after the program, ended by a line feed.
    int argc = 0;
    // Splits the raw command line by the system's rules, so the output shows whether the quoting
    // made by spawn comes back unchanged; index 0 is the program path.
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    for (int i = 1; i < argc; ++i) writeOut(STD_OUTPUT_HANDLE, fromWide(argv[i]) + "\n");
    LocalFree(argv);
    return 0;
  }
  if (mode == "typed") {
    // Standard input through PipeReader::standardInput, with a deadline.
    auto [in, err] = PipeReader::standardInput();
    // Codes 10 and 11 tell a failed setup from a failed read in the test's wait().
    if (err) return 10;
    in.setDeadline(std::chrono::steady_clock::now() + 60s);
    for (;;) {
      auto [n, rerr] = in.read(std::span<char>(buf, sizeof buf));
      // The n bytes are written even when the read also returns an error, so nothing read just
      // before the end is lost.
      writeOut(STD_OUTPUT_HANDLE, std::string_view(buf, n));
      if (rerr) return rerr.is(errEOF) ? 0 : 11;
    }
  }
  if (mode == "block") {
    // Reads until the end of input, which the tests never give.
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0) {
    }
    return 0;
  }
  if (mode == "parent") {
    // Starts a child of its own that never ends by itself, says its process
    // id and waits to be killed.
    auto [child, err] = ChildProcess::start({.argv = {self()},
                                             .env = {{"OMREL_DEVKIT_CHILD", "sleep"}},
                                             .in = ChildOptions::Stream::null,
                                             .out = ChildOptions::Stream::null,
                                             .err = ChildOptions::Stream::null});
    // 12 marks that the grandchild could not be started.
    if (err) return 12;
    // The pid line lets the test open the grandchild while it runs.
    writeOut(STD_OUTPUT_HANDLE, std::to_string(child.pid()) + "\n");
    Sleep(INFINITE);
    return 0;
  }
  if (mode == "sleep") {
    Sleep(INFINITE);
    return 0;
  }
  // An unknown mode exits with 99.
  return 99;
}

// Runs during static initialization, before the tests' main: a child with OMREL_DEVKIT_CHILD set
// does its mode and leaves through ExitProcess without reaching any test; in the test process the
// variable is unset and this stays false.
const bool kRanAsChild = [] {
  if (const char* mode = std::getenv("OMREL_DEVKIT_CHILD")) ExitProcess(childMain(mode));
  return false;
}();

// Puts this program's path in front of argv, so any argv given becomes the arguments after it, and
// adds the mode to the environment changes.
ChildOptions as(const std::string& mode, ChildOptions options = {}) {
  options.argv.insert(options.argv.begin(), self());
  options.env.emplace_back("OMREL_DEVKIT_CHILD", mode);
  return options;
}

TEST(ChildProcessWin32Test, StandardStreamsArePipes) {
  ChildProcess child = startOrFail(as("cat"));
  testing::expectStandardStreamsArePipes(child, 60s);
  EXPECT_EQ(child.wait().code, 0);
}

// Only plain exit statuses are checked, so shellCode equals code.
TEST(ChildProcessWin32Test, ReportsTheExitStatus) {
  struct Case {
    const char* mode;
    int code;
    const char* text;
  } cases[] = {{"exit:0", 0, "exit status 0"}, {"exit:3", 3, "exit status 3"}};
  for (const Case& c : cases) {
    ChildProcess child = startOrFail(as(c.mode, {.in = ChildOptions::Stream::null,
                                                 .out = ChildOptions::Stream::null,
                                                 .err = ChildOptions::Stream::null}));
    ExitStatus st = child.wait();
    EXPECT_FALSE(st.signaled) << c.mode;
    EXPECT_EQ(st.code, c.code) << c.mode;
    EXPECT_EQ(st.shellCode(), c.code) << c.mode;
    EXPECT_EQ(st.text(), c.text) << c.mode;
  }
}

TEST(ChildProcessWin32Test, EnvironmentOverridesSetAndRemoveVariablesWhateverTheirCase) {
  SetEnvironmentVariableW(L"OMREL_DEVKIT_TEST_REMOVED", L"still here");
  // The override names differ in case from the names the child reads, so the check depends on the
  // environment block matching variable names without regard to case.
  ChildProcess child = startOrFail(as("env", {.env = {{"omrel_devkit_test_set", "C:\\some config"},
                                                      {"Omrel_Devkit_Test_Removed", std::nullopt}},
                                              .in = ChildOptions::Stream::null}));
  EXPECT_EQ(readAll(child.out(), 60s), "C:\\some config|unset|path");
  EXPECT_EQ(child.wait().code, 0);
  SetEnvironmentVariableW(L"OMREL_DEVKIT_TEST_REMOVED", nullptr);
}

TEST(ChildProcessWin32Test, ArgumentsArriveAsGiven) {
  // Arguments that need quoting or escaping on a Windows command line: spaces, embedded quotes,
  // backslashes before a closing quote, an empty argument, a tab and non-ASCII text.
  const std::vector<std::string> args = {
      "plain", "with space", "quote\"inside",          "trailing\\", "back\\\\\"slash",
      "",      "tab\there",  "C:\\Program Files\\x\\", "ünïcödé"};
  ChildProcess child = startOrFail(as("args", {.argv = args, .in = ChildOptions::Stream::null}));
  std::string want;
  for (const std::string& a : args) want += a + "\n";
  EXPECT_EQ(readAll(child.out(), 60s), want);
  EXPECT_EQ(child.wait().code, 0);
}

TEST(ChildProcessWin32Test, StandardInputIsReadByThePump) {
  ChildProcess child = startOrFail(as("typed"));
  // Closing the input gives the child its end of input, so typed mode returns 0 after echoing the
  // line.
  ASSERT_FALSE(child.in().write("typed line\r\n"));
  child.in().close();
  EXPECT_EQ(readAll(child.out(), 60s), "typed line\r\n");
  EXPECT_EQ(child.wait().code, 0);
}

TEST(ChildProcessWin32Test, MissingProgramFailsToStartWithItsName) {
  testing::expectMissingProgramsFailToStart(
      {"Z:\\nonexistent\\omrel-bridge.exe", "omrel-no-such-program"});
}

TEST(ChildProcessWin32Test, WaitForIsBoundedAndKillEndsTheChild) {
  ChildProcess child = startOrFail(as("block", {.out = ChildOptions::Stream::null}));
  // block mode never sees the end of its open input pipe, so the 20 ms wait runs out.
  EXPECT_FALSE(child.waitFor(20ms).has_value());
  child.kill();
  auto st = child.waitFor(60s);
  ASSERT_TRUE(st.has_value());
  // TerminateProcess ends the child with exit code 1, and no signal is reported.
  EXPECT_EQ(st->code, 1);
  child.kill();  // after the end: nothing happens
  EXPECT_EQ(child.wait().code, 1);
}

TEST(ChildProcessWin32Test, DestroyingARunningChildEndsIt) {
  HANDLE process = nullptr;
  {
    ChildProcess child = startOrFail(as("block"));
    // Opened before the ChildProcess is destroyed, so this handle can still be waited on
    // afterwards.
    process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child.pid()));
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(WaitForSingleObject(process, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  }
  // Signalled means the destructor ended the process before returning.
  EXPECT_EQ(WaitForSingleObject(process, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(process);
}

TEST(ChildProcessWin32Test, AChildThatIsKilledTakesItsOwnChildrenAlong) {
  ChildProcess parent = startOrFail(as("parent", {.in = ChildOptions::Stream::null}));
  std::string line;
  // The pid is read one byte at a time up to the line feed, with a deadline so a silent parent
  // fails the test instead of hanging it.
  parent.out().setDeadline(std::chrono::steady_clock::now() + 60s);
  char c;
  while (line.find('\n') == std::string::npos) {
    auto [n, err] = parent.out().read(std::span<char>(&c, 1));
    ASSERT_FALSE(err) << err.text() << " after " << line;
    line.append(&c, n);
  }
  HANDLE grandchild =
      OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(std::stoul(line)));
  ASSERT_NE(grandchild, nullptr) << line;
  EXPECT_EQ(WaitForSingleObject(grandchild, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // The parent's job closes with it and ends every process in it.
  parent.kill();
  EXPECT_EQ(parent.wait().code, 1);
  // Up to 60 s for the job to end the grandchild.
  EXPECT_EQ(WaitForSingleObject(grandchild, 60000), static_cast<DWORD>(WAIT_OBJECT_0));
  TerminateProcess(grandchild, 1);  // left behind when the job failed
  CloseHandle(grandchild);
}

TEST(PipeWin32Test, ReadStopsAtTheDeadlineAndOnInterruptAfterWhatThePipeHolds) {
  auto made = PipePair::make();
  ASSERT_FALSE(made.err) << made.err.text();
  PipePair::Ends& ends = made.value;
  testing::expectReadStopsAtTheDeadlineAndOnInterrupt(ends);
  char buf[16];

  // What was written before still comes out; then the read stops again.
  ASSERT_FALSE(ends.writer.write("left over"));
  auto rest = ends.reader.read(buf);
  ASSERT_FALSE(rest.err) << rest.err.text();
  EXPECT_EQ(std::string_view(buf, rest.value), "left over");
  EXPECT_TRUE(ends.reader.read(buf).err.is(errPipeInterrupted));

  // A closed writer is the end of input, interrupted or not.
  ends.writer.close();
  EXPECT_TRUE(ends.reader.read(buf).err.is(errEOF));
}

TEST(PipeWin32Test, WritesToAChildThatStoppedReadingFail) {
  // sleep never reads its input and exit:0 ends at once, the same roles as sleep 600 and true in
  // the POSIX test.
  testing::expectWritesToAChildThatStoppedReadingFail(as("sleep"), as("exit:0"));
}

}  // namespace
}  // namespace omrel::devkit
