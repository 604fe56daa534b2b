// Test doubles for the setup tool's tests.
//
// FakeHome points the real POSIX system at a fresh temporary home folder by
// overriding HOME (and clearing XDG_CONFIG_HOME and CHROME_CONFIG_HOME) for
// the test's duration, and gives a bridge executable to register.
//
// FakeWindows is an in-memory Windows: files, folders and the current user's
// registry, with the environment a Windows user has. It lets the tests drive
// the registry side of install, uninstall and doctor on any machine.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "hostsystem.h"
#include "platform/fs.h"
#include "tempdir.h"

namespace omrel::setup {

// SetUp records each of the three variables and unsets it, then points HOME at a new folder in the
// temporary directory. TearDown puts every variable back, so later tests see the environment as it
// was.
class FakeHome : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "CHROME_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      // nullopt marks a variable that was unset, so TearDown unsets it again instead of setting it
      // to "".
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(name);
    }
    home_ = dir_.str() + "/home";
    dir_.mkdir("home");
    ::setenv("HOME", home_.c_str(), 1);
    // A shell script made executable with mode 0755 serves as the bridge to register.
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
  void writeFile(const std::string& rel, const std::string& data) { dir_.write("home/" + rel, data); }
  // For example, path(".config/x") is home_ + "/.config/x".
  std::string path(const std::string& rel) const { return home_ + "/" + rel; }
  // Goes through the real hostSystem, so it sees what the code under test wrote to the fake home.
  bool exists(const std::string& rel) const { return hostSystem().fileKind(path(rel)) != FileKind::missing; }
  std::string read(const std::string& rel) const { return hostSystem().readFile(path(rel)).value; }

  // Owns the temporary folder that holds home_ and bridge_.
  TempDir dir_;
  std::string home_;
  std::string bridge_;
  std::map<std::string, std::optional<std::string>> saved_;
};

class FakeWindows final : public HostSystem {
 public:
  // The environment gives LOCALAPPDATA and AppData, and the bridge lies in C:\omrel beside
  // selfPath.
  FakeWindows() {
    env_["LOCALAPPDATA"] = "C:\\Users\\u\\AppData\\Local";
    env_["AppData"] = "C:\\Users\\u\\AppData\\Roaming";
    for (const char* d : {"C:\\", "C:\\Users", "C:\\Users\\u", "C:\\Users\\u\\AppData",
                          "C:\\Users\\u\\AppData\\Local", "C:\\Users\\u\\AppData\\Roaming", "C:\\omrel"}) {
      dirs.insert(d);
    }
    files["C:\\omrel\\omrel-bridge.exe"] = "MZ";
  }

  OsKind os() const override { return OsKind::windows; }
  std::optional<std::string> env(std::string_view name) const override {
    auto it = env_.find(std::string(name));
    if (it == env_.end()) return std::nullopt;
    return it->second;
  }
  Result<std::string> selfPath() override { return {"C:\\omrel\\omrel-bridge-setup.exe", {}}; }

  // Folders are tested first, and every stored file counts as executable.
  FileKind fileKind(const std::string& path) override {
    if (dirs.count(path)) return FileKind::directory;
    if (files.count(path)) return FileKind::executable;
    return FileKind::missing;
  }
  Result<std::string> readFile(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) return {{}, errNotExist};
    return {it->second, {}};
  }
  // Needs the parent folder to exist already, and overwrites an existing file.
  Error writeFile(const std::string& path, std::string_view data) override {
    if (!dirs.count(parent(path))) return errNotExist;
    files[path] = std::string(data);
    return {};
  }
  Error removeFile(const std::string& path) override {
    return files.erase(path) ? Error() : errNotExist;
  }
  Error makeDirectory(const std::string& path) override {
    if (!dirs.count(parent(path))) return errNotExist;
    dirs.insert(path);
    return {};
  }
  // Fails while any file or folder lies directly inside path.
  Error removeDirectory(const std::string& path) override {
    for (const auto& [f, _] : files) {
      if (parent(f) == path) return Error::make("the directory is not empty");
    }
    for (const std::string& d : dirs) {
      if (d != path && parent(d) == path) return Error::make("the directory is not empty");
    }
    return dirs.erase(path) ? Error() : errNotExist;
  }

  // A key exists if stored or if a stored key lies below it. This is how parents count without
  // being recorded.
  bool registryKeyExists(const std::string& key) override {
    for (const std::string& k : keys) {
      if (k == key || k.rfind(key + "\\", 0) == 0) return true;
    }
    return false;
  }
  Result<std::string> registryDefault(const std::string& key) override {
    auto it = values.find(key);
    if (it == values.end()) return {{}, errNotExist};
    return {it->second, {}};
  }
  // Only the key itself is recorded. Its parents exist through registryKeyExists's prefix test.
  Error setRegistryDefault(const std::string& key, const std::string& value) override {
    keys.insert(key);
    values[key] = value;
    return {};
  }
  // Any key below it blocks deletion. The value is dropped, and errNotExist comes back when the
  // key was never stored.
  Error deleteRegistryKey(const std::string& key) override {
    for (const std::string& k : keys) {
      if (k.rfind(key + "\\", 0) == 0) return Error::make("the key has subkeys");
    }
    values.erase(key);
    return keys.erase(key) ? Error() : errNotExist;
  }

  // The parent is found by joining ".." in Windows style, relying on joinPath to fold it.
  static std::string parent(const std::string& path) { return joinPath({path, ".."}, PathStyle::windows); }

  std::map<std::string, std::string> env_;
  std::set<std::string> dirs;
  std::map<std::string, std::string> files;
  std::set<std::string> keys;  // every key that exists (parents implied)
  std::map<std::string, std::string> values;
};

}  // namespace omrel::setup
