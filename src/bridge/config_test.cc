/*
 * Tests for checkLoopback and loadConfig, which compare exact error texts, including the path
 * prefix that loadConfig adds. LoadConfigTest gives each test a fresh temporary directory. Its
 * tests rewrite omrel/bridge.json for each case and go through loadConfig, so both the read path
 * and the parse path are exercised.
 */
#include "bridge/config.h"

#include <gtest/gtest.h>

#include "base/quote.h"
#include "platform/fs.h"
#include "testing/tempdir.h"

namespace omrel {
namespace {

// The table covers bracketed IPv6 literals, IPv4-mapped loopback, case and trailing dots in
// "localhost", wildcard and zoned addresses, and splits that fail; the last case shows that quote
// escapes quotes and newlines.
TEST(CheckLoopbackTest, AcceptsOnlyLoopbackHostsWithAPort) {
  struct Case {
    std::string_view addr;
    std::string wantErr;  // empty: accepted
  } cases[] = {
      {"127.0.0.1:9700", ""},
      {"localhost:1", ""},
      {"localhost:abc", ""},  // the port is examined only when connecting
      {"127.3.2.1:80", ""},
      {"[::1]:9700", ""},
      {"[0:0:0:0:0:0:0:1]:9700", ""},
      {"[::ffff:127.0.0.1]:9700", ""},
      {"LOCALHOST:9700", "daemon address \"LOCALHOST:9700\" is not a loopback host"},
      {"Localhost:9700", "daemon address \"Localhost:9700\" is not a loopback host"},
      {"example.com:9700", "daemon address \"example.com:9700\" is not a loopback host"},
      {"localhost.:9700", "daemon address \"localhost.:9700\" is not a loopback host"},
      {"10.0.0.1:9700", "daemon address \"10.0.0.1:9700\" is not a loopback host"},
      {"0.0.0.0:9700", "daemon address \"0.0.0.0:9700\" is not a loopback host"},
      {"[::]:9700", "daemon address \"[::]:9700\" is not a loopback host"},
      {":9700", "daemon address \":9700\" is not a loopback host"},
      {"127.0.0.01:9700", "daemon address \"127.0.0.01:9700\" is not a loopback host"},
      {"[::1%lo]:9700", "daemon address \"[::1%lo]:9700\" is not a loopback host"},
      {"[::1%25lo]:9700", "daemon address \"[::1%25lo]:9700\" is not a loopback host"},
      {"[]:9700", "daemon address \"[]:9700\" is not a loopback host"},
      {"[localhost]:9700", ""},  // brackets are only taken off by the split
      {"localhost", "daemon address \"localhost\" must be host:port"},
      {"a[b]:9700", "daemon address \"a[b]:9700\" must be host:port"},
      {"[::1]:80:90", "daemon address \"[::1]:80:90\" must be host:port"},
      {"[::1:9700", "daemon address \"[::1:9700\" must be host:port"},
      {"::1]:9700", "daemon address \"::1]:9700\" must be host:port"},
      {"127.0.0.1:", "daemon address \"127.0.0.1:\" must be host:port"},
      {"[::1]:", "daemon address \"[::1]:\" must be host:port"},
      {"::1:9700", "daemon address \"::1:9700\" must be host:port"},
      {"[::1]9700", "daemon address \"[::1]9700\" must be host:port"},
      {"", "daemon address \"\" must be host:port"},
      {"local\"host\n", "daemon address \"local\\\"host\\n\" must be host:port"},
  };
  // An accepted address gives an error whose text is empty, so one comparison covers both
  // outcomes.
  for (const auto& c : cases) EXPECT_EQ(checkLoopback(c.addr).text(), c.wantErr) << c.addr;
}

// Each test gets its own directory, and file() gives the exact path that the messages contain.
class LoadConfigTest : public ::testing::Test {
 protected:
  // The clean path loadConfig names in its messages.
  std::string file() const { return joinPath({dir.str(), "omrel", "bridge.json"}); }
  TempDir dir;
};

TEST_F(LoadConfigTest, FileContentsGiveTheAddressOrAnError) {
  // Computed once for the expected error texts, which are the checkLoopback messages after "PATH:
  // ".
  const std::string p = file();
  struct Case {
    std::string contents;
    std::string want;  // when wantErr is empty
    // The whole expected message; when it is set, Daemon must come back empty.
    std::string wantErr;
  } cases[] = {
      {"{}", "127.0.0.1:9700", ""},
      {R"({"daemon":""})", "127.0.0.1:9700", ""},
      {R"({"daemon":null})", "127.0.0.1:9700", ""},
      {"null", "127.0.0.1:9700", ""},
      {" \r\n\t{\"other\":[1,2]} \n", "127.0.0.1:9700", ""},
      {R"({"daemon":"localhost:8123"})", "localhost:8123", ""},
      {R"({"daemon":"127.9.9.9:1"})", "127.9.9.9:1", ""},
      {R"({"daemon":"[::1]:9700"})", "[::1]:9700", ""},
      {R"({"DAEMON":"localhost:1"})", "localhost:1", ""},
      {R"({"daemon":"localhost:1","Daemon":"localhost:2"})", "localhost:2", ""},
      {R"({"daemon":"localhost:abc"})", "localhost:abc", ""},
      {R"({"daemon":"LOCALHOST:9700"})", "",
       p + ": daemon address \"LOCALHOST:9700\" is not a loopback host"},
      {R"({"daemon":"192.168.1.2:9700"})", "",
       p + ": daemon address \"192.168.1.2:9700\" is not a loopback host"},
      {R"({"daemon":"localhost"})", "", p + ": daemon address \"localhost\" must be host:port"},
  };
  // All cases rewrite the same file in turn. The table expects key names to match regardless of
  // case, with the last of duplicate keys winning ("Daemon" after "daemon" gives localhost:2).
  for (const auto& c : cases) {
    dir.write("omrel/bridge.json", c.contents);
    auto [cfg, err] = loadConfig(dir.str());
    EXPECT_EQ(err.text(), c.wantErr) << c.contents;
    // On error the returned config is empty, so Daemon is "".
    EXPECT_EQ(cfg.Daemon, c.want) << c.contents;
  }
}

TEST_F(LoadConfigTest, UnparsableFilesNameThePath) {
  // The JSON reader's own wording follows the prefix.
  const std::string prefix = "parse " + file() + ": ";
  // Each case is a wrong value type, empty input, a truncated object, bytes before the object, a
  // top level that is not an object, trailing text, or an array value.
  const std::string cases[] = {R"({"daemon":9700})",
                               "",
                               "{",
                               "\xef\xbb\xbf{}",
                               "[]",
                               "\"x\"",
                               R"({"daemon":"localhost:1"} x)",
                               R"({"daemon":["localhost:1"]})"};
  for (const std::string& contents : cases) {
    dir.write("omrel/bridge.json", contents);
    auto [cfg, err] = loadConfig(dir.str());
    ASSERT_TRUE(err) << contents;
    // Only the prefix is fixed; the JSON reader's own wording after it must not be empty.
    EXPECT_EQ(err.text().substr(0, prefix.size()), prefix) << contents;
    EXPECT_GT(err.text().size(), prefix.size()) << contents;
    EXPECT_EQ(cfg.Daemon, "") << contents;
  }
}

// Three ways of having no file: no omrel folder, a folder without the file, and a configuration
// directory that does not exist.
TEST_F(LoadConfigTest, MissingFileOrFolderGivesTheDefault) {
  auto noFolder = loadConfig(dir.str());
  EXPECT_FALSE(noFolder.err) << noFolder.err.text();
  EXPECT_EQ(noFolder.value.Daemon, "127.0.0.1:9700");

  dir.mkdir("omrel");
  auto noFile = loadConfig(dir.str());
  EXPECT_FALSE(noFile.err) << noFile.err.text();
  EXPECT_EQ(noFile.value.Daemon, "127.0.0.1:9700");

  auto noDir = loadConfig(joinPath({dir.str(), "not-there"}));
  EXPECT_FALSE(noDir.err) << noDir.err.text();
  EXPECT_EQ(noDir.value.Daemon, "127.0.0.1:9700");
}

TEST_F(LoadConfigTest, UnreadableFileIsAReadError) {
  // A directory where the file should be exists but cannot be read (unlike
  // permission bits, this holds for root too).
  dir.mkdir("omrel/bridge.json");
  auto [cfg, err] = loadConfig(dir.str());
  // Here the prefix is "read", not "parse": the path exists, so the not-exist shortcut does not
  // apply.
  const std::string prefix = "read " + file() + ": ";
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().substr(0, prefix.size()), prefix) << err.text();
  EXPECT_GT(err.text().size(), prefix.size());
  EXPECT_EQ(cfg.Daemon, "");
}

TEST_F(LoadConfigTest, TheLogKeyIsAPathAbsoluteOrFromTheFilesFolder) {
  const std::string folder = joinPath({dir.str(), "omrel"});
  // isAbsolutePath follows the native path style, so the absolute case differs between Windows and
  // other systems.
  const std::string elsewhere =
      kNativePathStyle == PathStyle::windows ? "C:\\logs\\b.log" : "/logs/b.log";
  struct Case {
    std::string contents;
    std::string want;
  } cases[] = {
      {"{}", ""},
      {R"({"log":""})", ""},
      {R"({"log":null})", ""},
      {R"({"log":"bridge.log"})", joinPath({folder, "bridge.log"})},
      {R"({"LOG":"logs/../bridge.log"})", joinPath({folder, "bridge.log"})},
      {R"({"log":"../up.log"})", joinPath({dir.str(), "up.log"})},
      {"{\"log\":" + quote(elsewhere) + "}", elsewhere},
  };
  // The cases show an upper-case "LOG" key, a path that is cleaned inside the folder, and
  // "../up.log", which ends outside the omrel folder.
  for (const auto& c : cases) {
    dir.write("omrel/bridge.json", c.contents);
    auto [cfg, err] = loadConfig(dir.str());
    EXPECT_FALSE(err) << c.contents << ": " << err.text();
    EXPECT_EQ(cfg.Log, c.want) << c.contents;
    // Setting only "log" leaves the daemon at its default.
    EXPECT_EQ(cfg.Daemon, "127.0.0.1:9700") << c.contents;
  }
  // A log path that is not a string is a fault in the file, like any key's.
  dir.write("omrel/bridge.json", R"({"log":1})");
  // rfind with position 0 returns 0 only when the text starts with the prefix.
  EXPECT_EQ(loadConfig(dir.str()).err.text().rfind("parse " + file() + ": ", 0), 0u);
}

TEST_F(LoadConfigTest, MessagesShowTheCleanPath) {
  dir.write("omrel/bridge.json", R"({"daemon":"example.com:1"})");
  const std::string messy = dir.str() + "//./";
  // loadConfig must normalise the "//./" left by the messy directory when it joins the path, so
  // the message equals file().
  auto [cfg, err] = loadConfig(messy);
  EXPECT_EQ(err.text(), file() + ": daemon address \"example.com:1\" is not a loopback host");
  EXPECT_EQ(file().find("//"), std::string::npos);
}

}  // namespace
}  // namespace omrel
