#include "platform/fs.h"

#include <gtest/gtest.h>

#include "testing/tempdir.h"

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

}  // namespace
}  // namespace omrel
