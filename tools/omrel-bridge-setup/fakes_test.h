// Test doubles and helpers shared by the setup tool's tests.
//
// FakeWindows is an in-memory Windows: files, folders and the current user's
// registry, with the environment a Windows user has. It lets the tests drive
// the registry side of install, uninstall and doctor on any machine.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "doctor.h"
#include "hostsystem.h"
#include "install.h"
#include "platform/fs.h"

namespace omrel::setup {

// Collects what a command prints.
struct Output {
  // Lines in the order they were printed.
  std::vector<std::string> lines;
  // The callable keeps this, so the Output must outlive every use of it.
  Print print() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
  // Each line ends with a newline. With nothing printed the result is "".
  std::string all() const {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
  }
};

// A bridge whose configuration and daemon are fine.
inline BridgeProbe healthyBridge() {
  BridgeProbe p;
  p.config = [] {
    BridgeProbe::Config c;
    c.path = "/home/u/.config/omrel/bridge.json";
    c.daemon = "127.0.0.1:9700";
    return c;
  };
  // Owner stays empty and foreignOwner false, so the daemon line is the plain greeting.
  p.greet = [](const std::string&) { return BridgeProbe::Greeting{2, {}}; };
  p.startHost = [](const std::string&, const std::vector<std::string>&) {
    BridgeProbe::HostRun r;
    r.status = r.connected = true;
    r.exit = "exited with status 0";
    return r;
  };
  p.bridge = "/opt/omrel/omrel-bridge";
  return p;
}

// The doctor's FAIL lines, or every line.
inline std::string failures(const std::vector<Check>& checks) {
  // Only checks with ok false are listed, so warnings, which keep ok, never appear. All passing
  // gives "".
  std::string s;
  for (const Check& c : checks) {
    if (!c.ok) s += formatCheck(c) + "\n";
  }
  return s;
}
inline std::string report(const std::vector<Check>& checks) {
  std::string s;
  for (const Check& c : checks) s += formatCheck(c) + "\n";
  return s;
}

// The checks after the doctor's first line (its version).
inline std::vector<Check> afterFirst(const std::vector<Check>& checks) {
  // With an empty list it starts at begin(), so it never steps past end().
  return std::vector<Check>(checks.begin() + (checks.empty() ? 0 : 1), checks.end());
}

// Allowed ids for install and the doctor's id checks.
inline const std::string chromeId = "kjpbaipcncmgjccndcheeghgnigjhmei";
inline const std::string firefoxId = "sample@omrel.example";

class FakeWindows final : public HostSystem {
 public:
  // The environment gives the three folders a Windows user has, and the bridge sits beside
  // selfPath in C:\omrel.
  FakeWindows() {
    env_["LOCALAPPDATA"] = "C:\\Users\\u\\AppData\\Local";
    env_["AppData"] = "C:\\Users\\u\\AppData\\Roaming";
    env_["ProgramData"] = "C:\\ProgramData";
    for (const char* d : {"C:\\", "C:\\Users", "C:\\Users\\u", "C:\\Users\\u\\AppData",
                          "C:\\Users\\u\\AppData\\Local", "C:\\Users\\u\\AppData\\Roaming",
                          "C:\\omrel", "C:\\ProgramData"}) {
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
  // Follows admin, which also gates HKEY_LOCAL_MACHINE writes.
  bool privileged() override { return admin; }

  // Folders are tested first, and every stored file counts as executable whatever its content.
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
  // The parent folder must already exist and none are made. An existing file is overwritten.
  Error writeFile(const std::string& path, std::string_view data) override {
    if (!dirs.count(parent(path))) return errNotExist;
    files[path] = std::string(data);
    return {};
  }
  Error removeFile(const std::string& path) override {
    return files.erase(path) ? Error() : errNotExist;
  }
  // Like writeFile, this needs the parent, so nested folders are made one level at a time.
  Error makeDirectory(const std::string& path) override {
    if (!dirs.count(parent(path))) return errNotExist;
    dirs.insert(path);
    return {};
  }
  // Fails if any file or other folder lies directly inside path, and gives errNotExist for an
  // unknown folder.
  Error removeDirectory(const std::string& path) override {
    for (const auto& [f, _] : files) {
      if (parent(f) == path) return Error::make("the directory is not empty");
    }
    for (const std::string& d : dirs) {
      if (d != path && parent(d) == path) return Error::make("the directory is not empty");
    }
    return dirs.erase(path) ? Error() : errNotExist;
  }

  // Lists files only, not folders, as names relative to path. For example, C:\omrel holding
  // C:\omrel\omrel-bridge.exe gives "omrel-bridge.exe".
  Result<std::vector<std::string>> listDirectory(const std::string& path) override {
    if (!dirs.count(path)) return {{}, errNotExist};
    std::vector<std::string> names;
    for (const auto& [f, _] : files) {
      if (parent(f) == path) names.push_back(f.substr(path.size() + 1));
    }
    return {std::move(names), {}};
  }

  // A key exists if it was stored or any stored key lies below it. The trailing backslash in the
  // prefix keeps "…\Chrome" from matching "…\ChromeBeta".
  bool registryKeyExists(Hive hive, const std::string& key) override {
    for (const std::string& k : keysOf(hive)) {
      if (k == key || k.rfind(key + "\\", 0) == 0) return true;
    }
    return false;
  }
  Result<std::string> registryDefault(Hive hive, const std::string& key) override {
    auto it = valuesOf(hive).find(key);
    if (it == valuesOf(hive).end()) return {{}, errNotExist};
    return {it->second, {}};
  }
  // Entries are looked up by the hive's full name, the key and the value name, as the policy test
  // writes them:
  // "HKEY_LOCAL_MACHINE\\Software\\Policies\\Microsoft\\Edge\\NativeMessagingUserLevelHosts".
  Result<uint32_t> registryDword(Hive hive, const std::string& key,
                                 const std::string& name) override {
    auto it = dwords.find(registryName(hive, key) + "\\" + name);
    if (it == dwords.end()) return {0, errNotExist};
    return {it->second, {}};
  }
  // HKEY_LOCAL_MACHINE needs admin, as a real registry write does for an ordinary user.
  Error setRegistryDefault(Hive hive, const std::string& key, const std::string& value) override {
    if (hive == Hive::localMachine && !admin) return Error::make("access is denied");
    // As the registry does, every missing key above it is made too.
    for (size_t at = key.find('\\'); at != std::string::npos; at = key.find('\\', at + 1)) {
      keysOf(hive).insert(key.substr(0, at));
    }
    keysOf(hive).insert(key);
    valuesOf(hive)[key] = value;
    return {};
  }
  // A key that still holds a default value is refused. Otherwise deletion follows
  // deleteRegistryKey's rules.
  Error deleteEmptyRegistryKey(Hive hive, const std::string& key) override {
    if (valuesOf(hive).count(key)) return Error::make("the key is not empty");
    return deleteRegistryKey(hive, key);
  }
  // Any key below it blocks deletion. The value is erased even when the key itself was never
  // stored, which then gives errNotExist.
  Error deleteRegistryKey(Hive hive, const std::string& key) override {
    for (const std::string& k : keysOf(hive)) {
      if (k.rfind(key + "\\", 0) == 0) return Error::make("the key has subkeys");
    }
    valuesOf(hive).erase(key);
    return keysOf(hive).erase(key) ? Error() : errNotExist;
  }
  // Any hive other than currentUser maps to the machine set.
  std::set<std::string>& keysOf(Hive hive) {
    return hive == Hive::currentUser ? keys : machineKeys;
  }
  std::map<std::string, std::string>& valuesOf(Hive hive) {
    return hive == Hive::currentUser ? values : machineValues;
  }

  // The parent is found by joining ".." in Windows style, so it depends on joinPath folding ".."
  // into the previous segment.
  static std::string parent(const std::string& path) {
    return joinPath({path, ".."}, PathStyle::windows);
  }

  std::map<std::string, std::string> env_;
  std::set<std::string> dirs;
  std::map<std::string, std::string> files;
  std::set<std::string> keys;  // every key of HKEY_CURRENT_USER that exists
  std::map<std::string, std::string> values;
  std::set<std::string> machineKeys;  // the same for HKEY_LOCAL_MACHINE
  std::map<std::string, std::string> machineValues;
  std::map<std::string, uint32_t> dwords;  // "HKEY_...\\KEY\\NAME" -> value
  bool admin = false;
};

}  // namespace omrel::setup
