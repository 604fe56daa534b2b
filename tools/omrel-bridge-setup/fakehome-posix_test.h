// FakeHome points the real POSIX system at a fresh temporary home folder by
// overriding HOME (and clearing XDG_CONFIG_HOME and CHROME_CONFIG_HOME) for
// the test's duration, and gives a bridge executable to register.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "hostsystem.h"
#include "testing/tempdir.h"

namespace omrel::setup {

class FakeHome : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "CHROME_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(name);
    }
    home_ = dir_.str() + "/home";
    dir_.mkdir("home");
    ::setenv("HOME", home_.c_str(), 1);
    bridge_ = dir_.str() + "/bin/omrel-bridge";
    dir_.write("bin/omrel-bridge", "#!/bin/sh\n");
    ::chmod(bridge_.c_str(), 0755);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // A folder under the fake home, created with its parents.
  void makeFolder(const std::string& rel) { dir_.mkdir("home/" + rel); }
  void writeFile(const std::string& rel, const std::string& data) {
    dir_.write("home/" + rel, data);
  }
  std::string path(const std::string& rel) const { return home_ + "/" + rel; }
  bool exists(const std::string& rel) const {
    return hostSystem().fileKind(path(rel)) != FileKind::missing;
  }
  std::string read(const std::string& rel) const { return hostSystem().readFile(path(rel)).value; }

  TempDir dir_;
  std::string home_;
  std::string bridge_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace omrel::setup
