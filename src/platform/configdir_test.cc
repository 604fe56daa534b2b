#include "platform/configdir.h"

#include <gtest/gtest.h>

#include <map>

namespace omrel {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

EnvLookup lookupIn(const Env& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

struct Case {
  const char* name;
  Env env;
  std::string want;  // when wantErr is empty
  std::string wantErr;
};

void check(Result<std::string> (*rules)(const EnvLookup&), const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto [dir, err] = rules(lookupIn(c.env));
    EXPECT_EQ(err.text(), c.wantErr) << c.name;
    EXPECT_EQ(dir, c.wantErr.empty() ? c.want : "") << c.name;
  }
}

TEST(ConfigDirTest, WindowsUsesAppDataUnchanged) {
  check(windowsConfigDir, {
                              {"set",
                               {{"AppData", "C:\\Users\\u\\AppData\\Roaming"}},
                               "C:\\Users\\u\\AppData\\Roaming",
                               ""},
                              {"not cleaned", {{"AppData", "C:/x//y/"}}, "C:/x//y/", ""},
                              {"unset", {{"HOME", "/home/u"}}, "", "%AppData% is not defined"},
                              {"empty", {{"AppData", ""}}, "", "%AppData% is not defined"},
                          });
}

TEST(ConfigDirTest, UnixPrefersAnAbsoluteXdgConfigHome) {
  check(unixConfigDir,
        {
            {"xdg", {{"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg", ""},
            {"xdg without home", {{"XDG_CONFIG_HOME", "/xdg"}}, "/xdg", ""},
            {"relative xdg",
             {{"XDG_CONFIG_HOME", "xdg"}, {"HOME", "/home/u"}},
             "/home/u/.config",
             ""},
            {"empty xdg", {{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config", ""},
            {"home only", {{"HOME", "/home/u"}}, "/home/u/.config", ""},
            {"nothing", {}, "", "neither $XDG_CONFIG_HOME nor $HOME are defined"},
            {"empty home", {{"HOME", ""}}, "", "neither $XDG_CONFIG_HOME nor $HOME are defined"},
            {"relative xdg, no home",
             {{"XDG_CONFIG_HOME", "xdg"}},
             "",
             "neither $XDG_CONFIG_HOME nor $HOME are defined"},
        });
}

TEST(ConfigDirTest, MacUsesApplicationSupport) {
  check(macConfigDir, {
                          {"home",
                           {{"HOME", "/Users/u"}, {"XDG_CONFIG_HOME", "/xdg"}},
                           "/Users/u/Library/Application Support",
                           ""},
                          {"unset", {}, "", "$HOME is not defined"},
                          {"empty", {{"HOME", ""}}, "", "$HOME is not defined"},
                      });
}

TEST(ConfigDirTest, ProcessEnvironmentGivesADirectory) {
  // The test environment defines the variables the system's rules need.
  auto [dir, err] = userConfigDir();
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(dir.empty());
}

}  // namespace
}  // namespace omrel
