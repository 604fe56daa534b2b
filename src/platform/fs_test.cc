#include "platform/fs.h"

#include <gtest/gtest.h>

#include "testing/tempdir.h"
#ifndef _WIN32
#include "testing/unusual_files.h"
#endif

namespace omrel {
namespace {

TEST(PathTest, CleansPosixPaths) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/home/u/.config/", "/home/u/.config"},
      {"/home//u///.config", "/home/u/.config"},
      {"/home/./u/./.config", "/home/u/.config"},
      {"/home/u/../v/.config", "/home/v/.config"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"a\\b", "a\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in, PathStyle::posix), c.want) << c.in;
}

TEST(PathTest, CleansWindowsPaths) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"C:\\Users\\u\\AppData\\Roaming", "C:\\Users\\u\\AppData\\Roaming"},
      {"C:/Users/u/AppData/Roaming/", "C:\\Users\\u\\AppData\\Roaming"},
      {"C:\\Users\\\\u\\.\\AppData\\..\\AppData\\Roaming\\", "C:\\Users\\u\\AppData\\Roaming"},
      {"C:\\", "C:\\"},
      {"C:\\..\\x", "C:\\x"},
      {"C:", "C:."},
      {"\\\\server\\share\\a\\..\\b", "\\\\server\\share\\b"},
      {"//server/share/a/", "\\\\server\\share\\a"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"\\\\server\\share\\..", "\\\\server\\share\\"},
      {"a/./b", "a\\b"},
      {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in, PathStyle::windows), c.want) << c.in;
}

TEST(PathTest, JoinsWithTheStylesSeparatorAndCleans) {
  EXPECT_EQ(joinPath({"/home/u/.config/", "omrel", "bridge.json"}, PathStyle::posix),
            "/home/u/.config/omrel/bridge.json");
  EXPECT_EQ(joinPath({"/home/u//.config", "", "omrel", "bridge.json"}, PathStyle::posix),
            "/home/u/.config/omrel/bridge.json");
  EXPECT_EQ(joinPath({"C:/Users/u/AppData/Roaming\\", "omrel", "bridge.json"}, PathStyle::windows),
            "C:\\Users\\u\\AppData\\Roaming\\omrel\\bridge.json");
  EXPECT_EQ(joinPath({"", ""}, PathStyle::posix), "");
}

TEST(PathTest, TellsAbsolutePathsInEachStyle) {
  struct Case {
    std::string_view path;
    bool posix, windows;
  } cases[] = {
      {"/var/log/x", true, false},
      {"x.log", false, false},
      {"./x", false, false},
      {"", false, false},
      {"C:\\logs\\x", false, true},
      {"c:/logs/x", false, true},
      {"C:x", false, false},
      {"\\\\server\\share\\x", false, true},
      {"//server/share/x", true, true},
      {"\\x", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isAbsolutePath(c.path, PathStyle::posix), c.posix) << c.path;
    EXPECT_EQ(isAbsolutePath(c.path, PathStyle::windows), c.windows) << c.path;
  }
}

TEST(ReadFileTest, ReturnsTheWholeFile) {
  TempDir dir;
  std::string big(100000, 'x');
  big[0] = '\0';
  big.back() = '\xff';
  dir.write("big", big);
  dir.write("empty", "");
  auto [data, err] = readFile(joinPath({dir.str(), "big"}));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(data, big);
  auto [none, err2] = readFile(joinPath({dir.str(), "empty"}));
  ASSERT_FALSE(err2) << err2.text();
  EXPECT_EQ(none, "");
}

TEST(ReadFileTest, MissingFileOrFolderDoesNotExist) {
  TempDir dir;
  dir.write("file", "x");
  for (const char* rel : {"missing", "missing-folder/file", "file/below-a-file"}) {
    auto [data, err] = readFile(joinPath({dir.str(), rel}));
    EXPECT_TRUE(err.is(errNotExist)) << rel << ": " << err.text();
    EXPECT_EQ(err.text(), "does not exist");
  }
}

TEST(ReadFileTest, ADirectoryIsAnErrorButNotAMissingFile) {
  TempDir dir;
  auto [data, err] = readFile(dir.str());
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.is(errNotExist)) << err.text();
}

TEST(ReadFileTest, AFileOfExactlyTheBoundIsReadAndOneByteMoreIsTooLarge) {
  TempDir dir;
  const std::string atBound(maxFileBytes, 'x');
  dir.write("at", atBound);
  dir.write("above", atBound + "x");
  auto [data, err] = readFile(joinPath({dir.str(), "at"}));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(data.size(), maxFileBytes);
  auto [none, tooLarge] = readFile(joinPath({dir.str(), "above"}));
  EXPECT_TRUE(tooLarge.is(errFileTooLarge)) << tooLarge.text();
  EXPECT_EQ(none, "");
}

#ifndef _WIN32
TEST(ReadFileTest, AnythingButASmallRegularFileFailsAtOnceWithAnErrorSayingWhatItIs) {
  for (const UnusualFile& f : unusualFiles()) {
    TempDir dir;
    const std::string path = joinPath({dir.str(), "bridge.json"});
    ASSERT_TRUE(f.make(path)) << f.name;
    auto [data, err] = readFile(path);
    ASSERT_TRUE(err) << f.name;
    EXPECT_FALSE(err.is(errNotExist)) << f.name << ": " << err.text();
    EXPECT_NE(err.text().find(f.errorMentions), std::string::npos) << f.name << ": " << err.text();
  }
}

TEST(ReadFileTest, AFileThatReportsNoSizeIsReadWhole) {
  // /proc files report a size of 0 and yield their text when read.
  auto [maps, err] = readFile("/proc/self/maps");
  ASSERT_FALSE(err) << err.text();
  EXPECT_NE(maps.find('\n'), std::string::npos);
}
#endif

}  // namespace
}  // namespace omrel
