#include "platform/logfile.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/fs.h"
#include "testing/tempdir.h"

namespace omrel {
namespace {

// Two writers that share nothing but the path, as two bridges do: each line
// is one append with O_APPEND, so lines never interleave or overwrite.
TEST(AppendToLogFileTest, IndependentWritersNeverInterleave) {
  TempDir dir;
  const std::string path = joinPath({dir.str(), "bridge.log"});
  const std::string lineA = std::string(3000, 'a') + "\n";
  const std::string lineB = std::string(3000, 'b') + "\n";
  auto writer = [&](const std::string& line) {
    return std::thread([&path, &line] {
      for (int i = 0; i < 100; ++i) (void)appendToLogFile(path, line, 1u << 30);
    });
  };
  std::thread ta = writer(lineA), tb = writer(lineB);
  ta.join();
  tb.join();
  const std::string text = readFile(path).value;
  ASSERT_EQ(text.size(), 200 * lineA.size());
  for (size_t at = 0; at < text.size(); at += lineA.size()) {
    const std::string line = text.substr(at, lineA.size());
    EXPECT_TRUE(line == lineA || line == lineB) << at;
  }
}

}  // namespace
}  // namespace omrel
