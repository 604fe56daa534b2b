#include "doctor.h"

#include <algorithm>

#include "browsers.h"
#include "hostmanifest.h"
#include "install.h"
#include "json.h"
#include "platform/fs.h"
#include "quote.h"

namespace omrel::setup {
namespace {

const std::string installHint = " (run omrel-bridge-setup install)";

class Checker {
 public:
  Checker(HostSystem& sys, std::vector<Check>& out) : sys_(sys), out_(out) {}

  void ok(const std::string& subject, std::string text) { out_.push_back({true, subject, std::move(text)}); }
  void fail(const std::string& subject, std::string text) { out_.push_back({false, subject, std::move(text)}); }

  static std::string subjectOf(const HostLocation& loc) {
    return std::string(loc.browser->title) + (loc.sandboxed ? " (Flatpak)" : "");
  }

  void location(const HostLocation& loc) {
    const std::string subject = subjectOf(loc);
    std::string path = loc.manifestPath;
    if (!loc.registryKey.empty()) {
      const std::string key = "HKEY_CURRENT_USER\\" + loc.registryKey;
      auto value = sys_.registryDefault(loc.registryKey);
      if (value.err.is(errNotExist)) return fail(subject, "no registry key " + key + installHint);
      if (value.err) return fail(subject, "cannot read " + key + ": " + value.err.text());
      if (!isAbsolutePath(sys_.os(), value.value)) {
        return fail(subject, key + " holds " + quote(value.value) + ", not the absolute path of a manifest");
      }
      ok(subject, key + " points at " + value.value);
      path = value.value;
    }
    manifest(subject, path, loc.browser->family);
  }

  // A present browser left out on purpose: no extension of its dialect is
  // registered anywhere.
  void notRegistered(const HostLocation& loc) {
    const bool firefox = loc.browser->family == Family::firefox;
    const std::string where = loc.registryKey.empty() ? "manifest at " + loc.manifestPath
                                                      : "registry key HKEY_CURRENT_USER\\" + loc.registryKey;
    const std::string only = firefox ? "Chromium-family extensions" : "Firefox add-ons";
    const std::string option = firefox ? "--firefox-extension-id" : "--chrome-extension-id";
    ok(subjectOf(loc), "not registered (no " + where + "): only " + only + " are registered; install " + option +
                           " ID adds it");
  }

  void manifest(const std::string& subject, const std::string& path, Family family) {
    auto text = sys_.readFile(path);
    if (text.err.is(errNotExist)) return fail(subject, "no manifest at " + path + installHint);
    if (text.err) return fail(subject, "cannot read the manifest " + path + ": " + text.err.text());
    ok(subject, "manifest " + path);

    auto fields = json::readFieldMap(std::move(text.value));
    if (fields.err) return fail(subject, "the manifest is not a valid JSON object: " + fields.err.text());
    ok(subject, "the manifest is valid JSON");
    const json::FieldMap& m = fields.value;

    auto name = stringMember(m, "name");
    if (name.err) {
      fail(subject, name.err.text());
    } else if (name.value != hostName) {
      fail(subject, "\"name\" is " + quote(name.value) + ", not " + quote(hostName) +
                        " (browsers find the host by this name)");
    } else {
      ok(subject, "\"name\" is " + quote(hostName));
    }

    auto type = stringMember(m, "type");
    if (type.err) {
      fail(subject, type.err.text());
    } else if (type.value != "stdio") {
      fail(subject, "\"type\" is " + quote(type.value) + ", not \"stdio\"");
    } else {
      ok(subject, "\"type\" is \"stdio\"");
    }

    auto description = stringMember(m, "description");
    if (description.err) {
      fail(subject, description.err.text() + " (browsers require one)");
    } else if (description.value.empty()) {
      fail(subject, "\"description\" is empty (browsers require one)");
    } else {
      ok(subject, "\"description\" is present");
    }

    bridgePath(subject, m, path);
    if (family == Family::chromium) {
      allowed(subject, m, "allowed_origins", originFault);
    } else {
      allowed(subject, m, "allowed_extensions", firefoxIdFault);
    }
  }

 private:
  static Result<std::string> stringMember(const json::FieldMap& m, std::string_view name) {
    const auto raw = m.find(name);
    if (!raw) return {{}, Error::make("the manifest has no " + quote(name))};
    auto s = jsonString(*raw);
    if (s.err) return {{}, Error::make(quote(name) + " is not a string")};
    return s;
  }

  void bridgePath(const std::string& subject, const json::FieldMap& m, const std::string& manifestPath) {
    auto path = stringMember(m, "path");
    if (path.err) return fail(subject, path.err.text());
    std::string p = path.value;
    if (!isAbsolutePath(sys_.os(), p)) {
      // Windows browsers take a relative path from the manifest's folder;
      // elsewhere it must be absolute.
      if (sys_.os() != OsKind::windows || p.empty()) {
        return fail(subject, "the bridge path " + quote(p) + " is not absolute");
      }
      p = joinPath({manifestPath, "..", p}, PathStyle::windows);
    }
    switch (sys_.fileKind(p)) {
      case FileKind::executable:
        return ok(subject, "the bridge " + p + " exists and is executable");
      case FileKind::missing:
        return fail(subject, "the bridge " + p + " does not exist");
      case FileKind::directory:
        return fail(subject, "the bridge " + p + " is a folder");
      case FileKind::file:
        return fail(subject, "the bridge " + p + " is not executable");
      case FileKind::other:
        return fail(subject, "the bridge " + p + " is not a regular file");
    }
  }

  // What is wrong with one entry, or nothing.
  using EntryFault = std::string (*)(const std::string& entry);

  static std::string originFault(const std::string& o) {
    constexpr std::string_view scheme = "chrome-extension://";
    if (o.compare(0, scheme.size(), scheme) != 0) return quote(o) + " does not start with chrome-extension://";
    const std::string rest = o.substr(scheme.size());
    if (isChromiumExtensionId(rest)) return quote(o) + " lacks the trailing slash";
    if (rest.size() == 33 && rest.back() == '/' && isChromiumExtensionId(rest.substr(0, 32))) return {};
    if (rest.find('*') != std::string::npos) return quote(o) + " holds a wildcard, which browsers refuse";
    return quote(o) + " does not name an extension id of 32 letters a to p followed by /";
  }

  static std::string firefoxIdFault(const std::string& id) {
    if (isFirefoxExtensionId(id)) return {};
    return quote(id) + " is not an add-on id like name@example.org or {uuid}";
  }

  void allowed(const std::string& subject, const json::FieldMap& m, std::string_view key, EntryFault fault) {
    const std::string k = quote(key);
    const auto raw = m.find(key);
    if (!raw) return fail(subject, "the manifest has no " + k);
    auto entries = jsonStringArray(*raw);
    if (entries.err) return fail(subject, k + " is not a list of strings");
    if (entries.value.empty()) return fail(subject, k + " is empty: no extension may connect");
    std::string faults, list;
    for (const std::string& e : entries.value) {
      if (std::string f = fault(e); !f.empty()) faults += (faults.empty() ? "" : "; ") + f;
      list += (list.empty() ? "" : ", ") + e;
    }
    if (!faults.empty()) return fail(subject, k + ": " + faults);
    ok(subject, k + ": " + list);
  }

  HostSystem& sys_;
  std::vector<Check>& out_;
};

bool manifestInstalled(HostSystem& sys, const HostLocation& loc) {
  if (!loc.registryKey.empty()) return sys.registryKeyExists(loc.registryKey);
  return sys.fileKind(loc.manifestPath) != FileKind::missing;
}

void checkBridge(Checker& c, const BridgeProbe& probe) {
  const BridgeProbe::Config cfg = probe.config();
  if (cfg.err) return c.fail("configuration", cfg.err.text());
  if (cfg.fileExists) {
    c.ok("configuration", cfg.path + ": daemon at " + cfg.daemon);
  } else {
    c.ok("configuration", "no " + cfg.path + ", so the bridge uses the default daemon address " + cfg.daemon);
  }
  const BridgeProbe::Greeting g = probe.greet(cfg.daemon);
  if (g.err) return c.fail("daemon", g.err.text());
  c.ok("daemon", cfg.daemon + " answered the bridge's greeting with protocol " +
                    std::to_string(g.protocol));
}

}  // namespace

std::string formatCheck(const Check& check) {
  return (check.ok ? "ok   " : "FAIL ") + check.subject + ": " + check.text;
}

Result<std::vector<Check>> doctor(HostSystem& sys, const DoctorOptions& opts, const BridgeProbe& probe) {
  auto named = namedBrowsers(opts.browsers);
  if (named.err) return {{}, named.err};
  std::vector<Check> out;
  Checker c(sys, out);

  if (!opts.manifestDir.empty()) {
    const Family family = !named.value.empty() ? named.value.front()->family : Family::chromium;
    const PathStyle style = sys.os() == OsKind::windows ? PathStyle::windows : PathStyle::posix;
    c.manifest("manifest folder", joinPath({opts.manifestDir, manifestFileName()}, style), family);
  } else if (auto locations = hostLocations(sys.os(), [&sys](std::string_view n) { return sys.env(n); });
             locations.err) {
    c.fail("browsers", locations.err.text());
  } else {
    // Which dialects have a manifest somewhere: install registers a browser
    // only for the extension ids it was given, so a present Firefox without
    // a manifest is no fault when only Chromium-family ids were registered
    // (and the other way round). With nothing registered at all, every
    // present browser's missing manifest is a fault.
    bool chromiumRegistered = false, firefoxRegistered = false;
    for (const HostLocation& loc : locations.value) {
      if (!manifestInstalled(sys, loc)) continue;
      (loc.browser->family == Family::firefox ? firefoxRegistered : chromiumRegistered) = true;
    }
    const auto leftOut = [&](const HostLocation& loc) {
      const bool own = loc.browser->family == Family::firefox ? firefoxRegistered : chromiumRegistered;
      return !own && (chromiumRegistered || firefoxRegistered);
    };
    size_t checked = 0;
    std::vector<std::string> seen;  // manifests (registry keys on Windows) already looked at
    for (const HostLocation& loc : locations.value) {
      const std::string& id = loc.registryKey.empty() ? loc.manifestPath : loc.registryKey;
      // An installed manifest brings its browser in, once: on Windows, Brave
      // and Vivaldi share Chrome's key and are checked only when present.
      const bool installed = std::find(seen.begin(), seen.end(), id) == seen.end() && manifestInstalled(sys, loc);
      const bool present = isPresent(sys, loc);
      const bool wanted =
          named.value.empty()
              ? present || installed
              : std::find(named.value.begin(), named.value.end(), loc.browser) != named.value.end() &&
                    (!loc.sandboxed || present || installed);
      if (!wanted) continue;
      seen.push_back(id);
      ++checked;
      if (named.value.empty() && !installed && leftOut(loc)) {
        c.notRegistered(loc);
        continue;
      }
      c.location(loc);
    }
    if (checked == 0) {
      std::string known;
      for (const BrowserInfo& b : supportedBrowsers()) known += (known.empty() ? "" : ", ") + std::string(b.name);
      c.fail("browsers",
             "found no supported browser for this user and no manifest of " + std::string(hostName) +
                 "; start the browser once, or name it with --browser (" + known + ")");
    }
  }

  checkBridge(c, probe);
  return {std::move(out), {}};
}

}  // namespace omrel::setup
