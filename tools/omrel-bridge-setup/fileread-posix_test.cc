// install, uninstall and doctor when a file they read (a manifest, the
// bridge's configuration) is not a small regular file: each says which file
// and what it is, at once, instead of hanging on a named pipe or filling
// its memory from a device.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "bridgeprobe.h"
#include "doctor.h"
#include "fakehome-posix_test.h"
#include "fakes_test.h"
#include "install.h"
#include "testing/unusual_files.h"

namespace omrel::setup {
namespace {

const std::string chromeManifest =
    ".config/google-chrome/NativeMessagingHosts/com.omrel.bridge.json";

class UnusualFileRead : public FakeHome {
 protected:
  // Moves HOME to a fresh folder for the next case.
  void freshHome() {
    const std::string rel = "home" + std::to_string(++homes_);
    dir_.mkdir(rel);
    home_ = dir_.str() + "/" + rel;
    ::setenv("HOME", home_.c_str(), 1);
  }
  // Puts f where Chrome's manifest goes.
  std::string placeManifest(const UnusualFile& f) {
    std::filesystem::create_directories(path(".config/google-chrome/NativeMessagingHosts"));
    const std::string p = path(chromeManifest);
    EXPECT_TRUE(f.make(p)) << f.name;
    return p;
  }
  // Expects text to name the file and say what it is.
  static void expectNamed(const std::string& text, const std::string& file, const UnusualFile& f) {
    EXPECT_NE(text.find(file + ": "), std::string::npos) << f.name << ": " << text;
    EXPECT_NE(text.find(f.errorMentions), std::string::npos) << f.name << ": " << text;
  }

  int homes_ = 0;
};

TEST_F(UnusualFileRead, InstallStopsAtAManifestPathThatIsNotASmallRegularFile) {
  for (const UnusualFile& f : unusualFiles()) {
    freshHome();
    const std::string manifest = placeManifest(f);
    InstallOptions o;
    o.chromiumIds = {chromeId};
    o.bridge = bridge_;
    Output out;
    const Error err = install(hostSystem(), o, out.print());
    ASSERT_TRUE(err) << f.name;
    expectNamed(err.text(), "read " + manifest, f);
  }
}

TEST_F(UnusualFileRead, UninstallReportsAManifestPathThatIsNotASmallRegularFile) {
  for (const UnusualFile& f : unusualFiles()) {
    freshHome();
    const std::string manifest = placeManifest(f);
    Output out;
    const Error err = uninstall(hostSystem(), {}, out.print());
    ASSERT_TRUE(err) << f.name << ": " << out.all();
    expectNamed(err.text(), "read " + manifest, f);
  }
}

TEST_F(UnusualFileRead, DoctorFailsTheManifestCheckAndTheConfigurationCheck) {
  for (const UnusualFile& f : unusualFiles()) {
    freshHome();
    const std::string manifest = placeManifest(f);
    std::filesystem::create_directories(path(".config/omrel"));
    const std::string config = path(".config/omrel/bridge.json");
    ASSERT_TRUE(f.make(config)) << f.name;

    DoctorOptions opts;
    opts.startHosts = false;
    auto checks = doctor(hostSystem(), opts, healthyBridge());
    ASSERT_FALSE(checks.err) << checks.err.text();
    expectNamed(failures(checks.value), "cannot read the manifest " + manifest, f);

    const BridgeProbe::Config c = bridgeConfig(hostSystem());
    ASSERT_TRUE(c.err) << f.name;
    expectNamed(c.err.text(), "read " + config, f);
  }
}

}  // namespace
}  // namespace omrel::setup
