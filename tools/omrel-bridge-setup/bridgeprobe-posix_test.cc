#include "bridgeprobe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "bridge/config.h"
#include "fakehome-posix_test.h"

namespace omrel::setup {
namespace {

using BridgeConfig = FakeHome;

TEST_F(BridgeConfig, IsReadByTheBridgesOwnCodeWithItsErrors) {
  struct Case {
    const char* what;
    const char* file;  // nullptr: no file
    bool ok;
    std::string daemon;
  };
  const Case cases[] = {
      {"no file", nullptr, true, "127.0.0.1:9700"},
      {"a misspelt key", "{\"deamon\":\"127.0.0.1:9999\",\"DAEMON\":\"localhost:1\"}", true,
       "localhost:1"},
      {"an address", "{\"daemon\":\"127.0.0.1:9999\"}", true, "127.0.0.1:9999"},
      {"not loopback", "{\"daemon\":\"example.org:9700\"}", false, ""},
      {"not JSON", "{\"daemon\":", false, ""},
      {"wrong type", "{\"daemon\":9700}", false, ""},
  };
  const std::string config = path(".config");
  for (const Case& c : cases) {
    ::unlink(path(".config/omrel/bridge.json").c_str());
    if (c.file != nullptr) writeFile(".config/omrel/bridge.json", c.file);
    const BridgeProbe::Config got = bridgeConfig(hostSystem());
    EXPECT_EQ(got.path, config + "/omrel/bridge.json") << c.what;
    EXPECT_EQ(!got.err, c.ok) << c.what << ": " << got.err.text();
    EXPECT_EQ(got.fileExists, c.file != nullptr && c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(got.daemon, c.daemon) << c.what;
      // Only the key the bridge reads, in any letter case, is not reported.
      EXPECT_EQ(got.ignoredKeys,
                c.file != nullptr && std::string(c.file).find("deamon") != std::string::npos
                    ? std::vector<std::string>{"deamon"}
                    : std::vector<std::string>{})
          << c.what;
    } else {
      // Exactly the text the bridge would stop with.
      EXPECT_EQ(got.err.text(), loadConfig(config).err.text()) << c.what;
    }
  }
}

TEST_F(BridgeConfig, FollowsXdgConfigHomeAsTheBridgeDoes) {
  ::setenv("XDG_CONFIG_HOME", path("xdg").c_str(), 1);
  writeFile("xdg/omrel/bridge.json", "{\"daemon\":\"localhost:1234\"}");
  const BridgeProbe::Config got = bridgeConfig(hostSystem());
  EXPECT_FALSE(got.err) << got.err.text();
  EXPECT_EQ(got.daemon, "localhost:1234");
}

TEST_F(BridgeConfig, WithoutAConfigDirectoryTheBridgesStartupErrorIsShown) {
  ::unsetenv("HOME");
  const BridgeProbe::Config got = bridgeConfig(hostSystem());
  EXPECT_EQ(got.err.text(),
            "find the user config directory: neither $XDG_CONFIG_HOME nor $HOME are defined");
}

}  // namespace
}  // namespace omrel::setup
