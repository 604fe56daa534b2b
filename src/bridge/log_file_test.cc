/*
 * Tests the line prefix and LogFileTee against real files in temporary directories, with in-memory
 * writers in place of standard error. They check the unchanged copy on standard error, that lines
 * from two tees and two threads stay whole in the file, the single rotation at the cap, and the
 * one-time report when the file cannot be written.
 */
#include "bridge/log_file.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/logfile.h"
#include "testing/memstream.h"
#include "testing/tempdir.h"

namespace omrel {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// The cases include leap days and a time one millisecond before the epoch, which uses the
// negative-remainder correction.
TEST(LogFilePrefixTest, IsTheUtcTimeToTheMillisecondAndThePid) {
  struct Case {
    int64_t ms;  // since 1970-01-01T00:00:00Z
    int64_t pid;
    std::string want;
  } cases[] = {
      {0, 1, "1970-01-01T00:00:00.000Z [1] "},
      {1797534851123, 4242, "2026-12-17T19:14:11.123Z [4242] "},
      {1709251199999, 7, "2024-02-29T23:59:59.999Z [7] "},
      {951782400000, 99999, "2000-02-29T00:00:00.000Z [99999] "},
      {-1, 2, "1969-12-31T23:59:59.999Z [2] "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logFilePrefix(system_clock::time_point(milliseconds(c.ms)), c.pid), c.want) << c.ms;
  }
}

// A failed read gives an empty string, so a missing file reads as having no lines.
std::string contents(const std::string& path) { return readFile(path).value; }

// The lines of a file, each without its prefix (which is checked).
std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> out;
  const std::string text = contents(path);
  // The time stamp takes 23 characters (4+1+2+1+2+1+2+1+2+1+2+1+3), so the "Z [pid] " part must
  // start at index 23 for a four-digit year.
  const std::string pid = "Z [" + std::to_string(currentProcessId()) + "] ";
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    // A last line without a newline still counts.
    at = end == std::string::npos ? text.size() : end + 1;
    EXPECT_EQ(line.find(pid), 23u) << line;
    // min keeps substr in range when a line is shorter than its expected prefix.
    out.push_back(line.substr(std::min(line.size(), 23 + pid.size())));
  }
  return out;
}

TEST(LogFileTeeTest, WritesStandardErrorUnchangedAndTheFileWithStampAndPid) {
  TempDir dir;
  const std::string path = joinPath({dir.str(), "bridge.log"});
  MemWriter standardErr;
  LogFileTee tee(standardErr, path);
  // open creates the file empty and writes nothing to it.
  ASSERT_FALSE(tee.open());
  EXPECT_EQ(contents(path), "");
  ASSERT_FALSE(tee.write("omrel-bridge: extension said hello\n"));
  ASSERT_FALSE(tee.write("omrel-bridge: connected to the daemon\n"));
  EXPECT_EQ(standardErr.data(),
            "omrel-bridge: extension said hello\nomrel-bridge: connected to the daemon\n");
  EXPECT_EQ(linesOf(path), (std::vector<std::string>{"omrel-bridge: extension said hello",
                                                     "omrel-bridge: connected to the daemon"}));
  // A second bridge appends to the same file.
  MemWriter other;
  // The second tee does not call open; its first write creates the file if needed, or appends to
  // it.
  LogFileTee second(other, path);
  ASSERT_FALSE(second.write("omrel-bridge: extension said hello\n"));
  EXPECT_EQ(linesOf(path).size(), 3u);
}

TEST(LogFileTeeTest, RotatesOnceAtTheCap) {
  TempDir dir;
  const std::string path = joinPath({dir.str(), "bridge.log"});
  MemWriter standardErr;
  // As many lines as fit in 200 bytes, then one more starts a new file.
  LogFileTee tee(standardErr, path, 200);
  const std::string line = "omrel-bridge: line\n";
  // Assumes the prefix length does not change during the test, which holds while the pid and the
  // year keep their widths.
  const size_t perLine =
      logFilePrefix(system_clock::now(), currentProcessId()).size() + line.size();
  // With a 32-byte prefix (a four-digit pid) and the 19-byte line, perLine is 51 and fit is 3, so
  // the fourth write would pass 200 bytes and rotate.
  const size_t fit = 200 / perLine;
  for (size_t i = 0; i < fit; ++i) ASSERT_FALSE(tee.write(line));
  // No rotation yet after exactly fit lines.
  EXPECT_TRUE(readFile(path + ".1").err.is(errNotExist));
  ASSERT_FALSE(tee.write("omrel-bridge: the next\n"));
  EXPECT_EQ(linesOf(path), std::vector<std::string>{"omrel-bridge: the next"});
  EXPECT_EQ(linesOf(path + ".1").size(), fit);
  // Lines go on into the new file until it is full; the next rotation
  // replaces the older file: never more than two.
  for (size_t i = 0; i <= fit && linesOf(path + ".1").front() != "omrel-bridge: the next"; ++i) {
    ASSERT_FALSE(tee.write(line));
  }
  EXPECT_EQ(linesOf(path + ".1").front(), "omrel-bridge: the next");
  // After the second rotation, the current file holds only the line that caused it.
  EXPECT_EQ(linesOf(path).size(), 1u);
  EXPECT_LE(contents(path + ".1").size(), 200u);
}

TEST(LogFileTeeTest, AFileThatCannotBeWrittenIsToldOnceAndStandardErrorGoesOn) {
  TempDir dir;
  // The folder is missing, so open and every append fail.
  const std::string path = joinPath({dir.str(), "no-such-folder", "bridge.log"});
  MemWriter standardErr;
  LogFileTee tee(standardErr, path);
  EXPECT_TRUE(tee.open());
  ASSERT_FALSE(tee.write("omrel-bridge: one\n"));
  ASSERT_FALSE(tee.write("omrel-bridge: two\n"));
  // Three writes: line one, the single failure report, and line two, for which the second failure
  // is not reported.
  ASSERT_EQ(standardErr.writes().size(), 3u);
  EXPECT_EQ(standardErr.writes()[0], "omrel-bridge: one\n");
  EXPECT_EQ(standardErr.writes()[1].rfind("omrel-bridge: write to the log file " + path + ": ", 0),
            0u)
      << standardErr.writes()[1];
  EXPECT_EQ(standardErr.writes()[2], "omrel-bridge: two\n");
}

TEST(LogFileTeeTest, LinesOfTheTwoTasksNeverInterleave) {
  // The main task and the reader task write through one log stream, over a
  // standard error that takes each write whole (here: drops it).
  struct Discard final : ByteWriter {
    Error write(std::string_view) override { return {}; }
  } standardErr;
  TempDir dir;
  const std::string path = joinPath({dir.str(), "bridge.log"});
  LogFileTee tee(standardErr, path);
  // Long lines make a torn or interleaved append show up as a line equal to neither.
  const std::string lineA = "omrel-bridge: " + std::string(3000, 'a') + "\n";
  const std::string lineB = "omrel-bridge: " + std::string(3000, 'b') + "\n";
  auto writer = [&](const std::string& line) {
    return std::thread([&tee, &line] {
      for (int i = 0; i < 100; ++i) (void)tee.write(line);
    });
  };
  std::thread ta = writer(lineA), tb = writer(lineB);
  ta.join();
  tb.join();
  const std::vector<std::string> lines = linesOf(path);
  // 100 lines from each thread, and every one of them is a whole line of one kind.
  ASSERT_EQ(lines.size(), 200u);
  for (const std::string& l : lines) {
    EXPECT_TRUE(l + "\n" == lineA || l + "\n" == lineB) << l.substr(0, 40);
  }
}

}  // namespace
}  // namespace omrel
