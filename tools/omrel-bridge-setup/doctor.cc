/*
 * Diagnoses a browser native-messaging set-up and returns the findings as a list of ok, warning
 * and failure records. The Checker appends every finding to the caller's vector. Finding the
 * browser locations leads to a manifest file or Windows registry key. Each manifest is parsed and
 * its name, type, description, bridge path and allowed extension list are checked. When all of
 * that passes, the bridge is started the way that browser would start it. doctor first rejects bad
 * options, then checks either one manifest folder or all browsers plus their policies, and always
 * ends with the bridge's configuration, log and daemon; formatCheck and summaryLine render the
 * results.
 */
#include "doctor.h"

#include <algorithm>
#include <cstdio>

#include "base/log_text.h"
#include "base/quote.h"
#include "bridgeprobe.h"
#include "browsers.h"
#include "hostmanifest.h"
#include "install.h"
#include "json/json.h"
#include "platform/fs.h"

namespace omrel::setup {
namespace {

// Appended to failures where nothing is installed, so the message also names the remedy.
const std::string installHint = " (run omrel-bridge-setup install)";

// Appends findings to a vector the caller owns and remembers each host it started, so a command
// line shared by several manifests runs only once.
class Checker {
 public:
  // Keeps references only: sys, out, opts and probe must outlive the Checker, as they do in
  // doctor, where all live on its stack.
  Checker(HostSystem& sys, std::vector<Check>& out, const DoctorOptions& opts,
          const BridgeProbe& probe)
      : sys_(sys), out_(out), opts_(opts), probe_(probe) {}

  // The two flags are ok and warning; an ok record may carry extra detail lines, which formatCheck
  // prints indented below it.
  void ok(const std::string& subject, std::string text, std::vector<std::string> details = {}) {
    out_.push_back({true, false, subject, std::move(text), std::move(details)});
  }
  void fail(const std::string& subject, std::string text) {
    out_.push_back({false, false, subject, std::move(text)});
  }

  // A warning keeps ok set, so failures() and the start-host gate ignore it while summaryLine
  // counts it apart.
  void warn(const std::string& subject, std::string text) {
    out_.push_back({true, true, subject, std::move(text)});
  }

  static std::string subjectOf(const HostLocation& loc) { return titleOf(loc); }

  // For registry locations, the key's default value must be the absolute path of the manifest, and
  // that path replaces loc.manifestPath for the manifest checks. Each early failure ends the check
  // of this location.
  void location(const HostLocation& loc) {
    const std::string subject = subjectOf(loc);
    if (!loc.unsupported.empty()) {
      // Never "ok": whatever the manifest says, the browser cannot start
      // the bridge from here.
      return fail(subject, "a manifest at " + loc.manifestPath +
                               " does not work: " + std::string(loc.unsupported));
    }
    std::string path = loc.manifestPath;
    if (!loc.registryKey.empty()) {
      // Machine-wide locations are read from the local-machine hive, per-user ones from the
      // current-user hive.
      const Hive hive = loc.system ? Hive::localMachine : Hive::currentUser;
      const std::string key = registryName(hive, loc.registryKey);
      auto value = sys_.registryDefault(hive, loc.registryKey);
      // A missing key is told apart from other read errors so that only this case suggests running
      // install.
      if (value.err.is(errNotExist)) return fail(subject, "no registry key " + key + installHint);
      if (value.err) return fail(subject, "cannot read " + key + ": " + value.err.text());
      if (!isAbsolutePath(sys_.os(), value.value)) {
        return fail(subject,
                    key + " holds " + quote(value.value) + ", not the absolute path of a manifest");
      }
      ok(subject, key + " points at " + value.value);
      path = value.value;
    }
    // The browser's family decides which allowed list the manifest must carry and how the host is
    // started.
    manifest(subject, path, loc.browser->family);
  }

  // A present browser left out on purpose: no extension of its dialect is
  // registered anywhere.
  void notRegistered(const HostLocation& loc) {
    // The message names the other dialect, the one that was registered, and the option that would
    // add this one; it is recorded as ok because leftOut already judged the absence intended.
    const bool firefox = loc.browser->family == Family::firefox;
    const std::string where =
        loc.registryKey.empty()
            ? "manifest at " + loc.manifestPath
            : "registry key " + registryName(loc.system ? Hive::localMachine : Hive::currentUser,
                                             loc.registryKey);
    const std::string only = firefox ? "Chromium-family extensions" : "Firefox add-ons";
    const std::string option = firefox ? "--firefox-extension-id" : "--chrome-extension-id";
    ok(subjectOf(loc), "not registered (no " + where + "): only " + only +
                           " are registered; install " + option +
                           " ID adds it (the ids registered already are kept)");
  }

  // Each field is checked on its own and a fault is recorded without stopping, so one run lists
  // every problem. Only a missing, unreadable or non-object manifest ends the check early.
  void manifest(const std::string& subject, const std::string& path, Family family) {
    auto text = sys_.readFile(path);
    if (text.err.is(errNotExist)) return fail(subject, "no manifest at " + path + installHint);
    if (text.err) return fail(subject, "cannot read the manifest " + path + ": " + text.err.text());
    ok(subject, "manifest " + path);

    auto fields = json::readFieldMap(std::move(text.value));
    if (fields.err)
      return fail(subject, "the manifest is not a valid JSON object: " + fields.err.text());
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

    // Counting from here means a wrong name, type or description does not stop the host start;
    // only faults in the path, the allowed list or the wanted ids do.
    const size_t failedBefore = failures();
    const std::string program = bridgePath(subject, m, path);
    std::vector<std::string> entries =
        family == Family::chromium ? allowed(subject, m, "allowed_origins", originFault)
                                   : allowed(subject, m, "allowed_extensions", firefoxIdFault);
    const std::vector<std::string>& wanted =
        family == Family::chromium ? opts_.chromiumIds : opts_.firefoxIds;
    // Each id passed on the command line must be allowed; Chromium ids are compared in their
    // origin form built by chromiumOrigin.
    for (const std::string& id : wanted) {
      const std::string entry = family == Family::chromium ? chromiumOrigin(id) : id;
      if (std::find(entries.begin(), entries.end(), entry) == entries.end()) {
        fail(subject, quote(entry) + " is not allowed by this manifest; install " +
                          (family == Family::chromium ? "--chrome-extension-id "
                                                      : "--firefox-extension-id ") +
                          id + " adds it to the ids allowed already");
      }
    }
    // The host is started only when the bridge path and allowed list were usable, nothing new
    // failed and the options ask for starts.
    if (failures() != failedBefore || program.empty() || entries.empty() || !opts_.startHosts)
      return;
    // Started as this browser starts a host: Chromium-family browsers pass
    // the caller's origin (and on Windows the parent window, 0 when there is
    // none); Firefox the manifest's path and the add-on's id.
    std::vector<std::string> args;
    const std::string caller =
        wanted.empty()
            ? entries.front()
            : (family == Family::chromium ? chromiumOrigin(wanted.front()) : wanted.front());
    if (family == Family::chromium) {
      args = {caller};
      if (sys_.os() == OsKind::windows) args.push_back("--parent-window=0");
    } else {
      args = {path, caller};
    }
    startHost(subject, program, args);
  }

  // Scans every record in the output vector, including those pushed before this manifest, which is
  // why manifest() compares two counts rather than testing for zero.
  size_t failures() const {
    return static_cast<size_t>(
        std::count_if(out_.begin(), out_.end(), [](const Check& c) { return !c.ok; }));
  }

 private:
  // Tells a missing member from one that is not a string; the error text becomes the failure
  // message as it stands.
  static Result<std::string> stringMember(const json::FieldMap& m, std::string_view name) {
    const auto raw = m.find(name);
    if (!raw) return {{}, Error::make("the manifest has no " + quote(name))};
    auto s = jsonString(*raw);
    if (s.err) return {{}, Error::make(quote(name) + " is not a string")};
    return s;
  }

  // The program to start, or empty when it cannot be.
  std::string bridgePath(const std::string& subject, const json::FieldMap& m,
                         const std::string& manifestPath) {
    auto path = stringMember(m, "path");
    // The comma operator records the failure, then yields the empty result that means no program
    // can be started.
    if (path.err) return fail(subject, path.err.text()), std::string();
    std::string p = path.value;
    if (!isAbsolutePath(sys_.os(), p)) {
      // Windows browsers take a relative path from the manifest's folder;
      // elsewhere it must be absolute.
      if (sys_.os() != OsKind::windows || p.empty()) {
        return fail(subject, "the bridge path " + quote(p) + " is not absolute"), std::string();
      }
      // The relative path is joined after the manifest path and "..", which names the manifest's
      // folder.
      p = joinPath({manifestPath, "..", p}, PathStyle::windows);
    }
    // Only an executable file yields a path; every other kind records why and falls through to the
    // empty return.
    switch (sys_.fileKind(p)) {
      case FileKind::executable:
        ok(subject, "the bridge " + p + " exists and is executable");
        return p;
      case FileKind::missing:
        fail(subject, "the bridge " + p + " does not exist");
        break;
      case FileKind::directory:
        fail(subject, "the bridge " + p + " is a folder");
        break;
      case FileKind::file:
        fail(subject, "the bridge " + p + " is not executable");
        break;
      case FileKind::other:
        fail(subject, "the bridge " + p + " is not a regular file");
        break;
    }
    return {};
  }

  // The text of the command line serves both as the report and as the key that detects a repeated
  // start.
  void startHost(const std::string& subject, const std::string& program,
                 const std::vector<std::string>& args) {
    std::string how = "started " + program;
    for (const std::string& a : args) how += " " + a;
    const std::string key = how;
    for (const auto& [k, check] : started_) {
      if (k == key) {
        // The same program with the same arguments: not started twice.
        out_.push_back(
            {check.ok, check.warning, subject, "as for " + check.subject + ": " + check.text});
        return;
      }
    }
    const BridgeProbe::HostRun r = probe_.startHost(program, args);
    const auto [good, text] = hostVerdict(how, program, r);
    (good ? ok(subject, text) : fail(subject, text));
    // ok and fail each push one record, so back() is the verdict just written.
    started_.push_back({key, out_.back()});
  }

  // ok only for a host that said "connected" and then ended by itself when
  // its input closed; anything else is a failure with what was seen.
  static std::pair<bool, std::string> hostVerdict(const std::string& how,
                                                  const std::string& program,
                                                  const BridgeProbe::HostRun& r) {
    // A start error makes every other field of the run meaningless, so it is reported alone.
    if (r.startErr) return {false, "cannot start " + program + ": " + r.startErr.text()};
    char secs[32];
    // Two decimals, so a run of 1.5 seconds reads "1.50 s".
    std::snprintf(secs, sizeof secs, "%.2f s", r.seconds);
    std::string ending;
    if (r.killed) {
      ending = "it did not end within " + std::to_string(hostExitTimeout.count()) +
               " s of its input closing and was killed (" + r.exit + ")";
    } else {
      // A host that ended before its input closed gets its exit text without the closing remark.
      ending = r.exit + (r.endedEarly ? "" : " when its input closed");
    }
    if (r.streamsHeld) {
      ending += "; its output stayed open after it ended (a program it started holds it)";
    }
    std::string text = how + ": ";
    bool good = false;
    // Only this branch can succeed, and only when the status said connected, the host was not
    // killed and left no output stream open.
    if (r.status) {
      good = r.connected && !r.killed && !r.streamsHeld;
      text += "first status after " + std::string(secs) + ": " +
              (r.connected ? std::string("connected (to the doctor's probe daemon, which sends "
                                         "nothing; the daemon is checked below)")
                           : "not connected: " + r.reason) +
              "; " + ending;
    } else if (r.timedOut) {
      text += "no answer within " + std::to_string(hostAnswerTimeout.count()) + " s; " + ending;
    } else if (!r.frameFault.empty()) {
      text += r.frameFault + "; " + ending;
    } else if (r.endedEarly && !r.streamsHeld) {
      text += r.exit + " after " + secs + " without a status";
    } else {
      text += "its output ended after " + std::string(secs) + " without a status; " + ending;
    }
    // Standard error is shown only for failures, with trailing line ends removed, so "boom\r\n" is
    // appended as "boom".
    if (!good && !r.errors.empty()) {
      std::string e = r.errors;
      while (!e.empty() && (e.back() == '\n' || e.back() == '\r')) e.pop_back();
      text += "; its standard error: " + e;
    }
    return {good, text};
  }

  // What is wrong with one entry, or nothing.
  using EntryFault = std::string (*)(const std::string& entry);

  // The bare id without a slash is tested before the valid form so it gets its own hint; a valid
  // entry is the scheme, 32 id letters and one "/", 33 characters after the scheme.
  static std::string originFault(const std::string& o) {
    constexpr std::string_view scheme = "chrome-extension://";
    if (o.compare(0, scheme.size(), scheme) != 0)
      return quote(o) + " does not start with chrome-extension://";
    const std::string rest = o.substr(scheme.size());
    if (isChromiumExtensionId(rest)) return quote(o) + " lacks the trailing slash";
    // Returning an empty string means no fault.
    if (rest.size() == 33 && rest.back() == '/' && isChromiumExtensionId(rest.substr(0, 32)))
      return {};
    if (rest.find('*') != std::string::npos)
      return quote(o) + " holds a wildcard, which browsers refuse";
    return quote(o) + " does not name an extension id of 32 letters a to p followed by /";
  }

  static std::string firefoxIdFault(const std::string& id) {
    if (isFirefoxExtensionId(id)) return {};
    return quote(id) + " is not an add-on id like name@example.org or {uuid}";
  }

  // The valid entries, empty when any is faulty.
  std::vector<std::string> allowed(const std::string& subject, const json::FieldMap& m,
                                   std::string_view key, EntryFault fault) {
    const std::string k = quote(key);
    const auto raw = m.find(key);
    if (!raw) return fail(subject, "the manifest has no " + k), std::vector<std::string>();
    auto entries = jsonStringArray(*raw);
    if (entries.err)
      return fail(subject, k + " is not a list of strings"), std::vector<std::string>();
    if (entries.value.empty())
      return fail(subject, k + " is empty: no extension may connect"), std::vector<std::string>();
    std::string faults, list;
    for (const std::string& e : entries.value) {
      if (std::string f = fault(e); !f.empty()) faults += (faults.empty() ? "" : "; ") + f;
      list += (list.empty() ? "" : ", ") + e;
    }
    if (!faults.empty()) return fail(subject, k + ": " + faults), std::vector<std::string>();
    ok(subject, k + ": " + list);
    return entries.value;
  }

  HostSystem& sys_;
  std::vector<Check>& out_;
  const DoctorOptions& opts_;
  const BridgeProbe& probe_;
  // Pairs of command-line text and the record it produced; searched linearly.
  std::vector<std::pair<std::string, Check>> started_;  // programs started, and what came of it
};

// Registry locations count as installed when the key exists; file locations when anything at all
// is at the path, even a folder.
bool manifestInstalled(HostSystem& sys, const HostLocation& loc) {
  if (!loc.registryKey.empty()) {
    return sys.registryKeyExists(loc.system ? Hive::localMachine : Hive::currentUser,
                                 loc.registryKey);
  }
  return sys.fileKind(loc.manifestPath) != FileKind::missing;
}

// The edit distance of two short texts (insertions, deletions, changes).
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // diag carries the previous row's value at j-1, which row[j-1] has already overwritten.
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      const bool same = (a[i - 1] | 0x20) == (b[j - 1] | 0x20);
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (same ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// The keys the bridge reads from its configuration file.
constexpr std::string_view knownConfigKeys[] = {"daemon", "log"};

// How many of the log file's last lines the doctor shows.
constexpr size_t shownLogLines = 10;

// The log file the configuration names: where it is and its last lines,
// which say what the bridge did when a browser last started it.
void checkLogFile(HostSystem& sys, Checker& c, const std::string& path) {
  // A missing log is normal before the first start, so it is ok; an unreadable one is only a
  // warning.
  if (sys.fileKind(path) == FileKind::missing) {
    return c.ok("log file", path + ": not written yet (the bridge creates it when it starts)");
  }
  auto text = sys.readFile(path);
  if (text.err) return c.warn("log file", "cannot read " + path + ": " + text.err.text());
  std::vector<std::string_view> lines;
  std::string_view rest = text.value;
  // Splits on "\n" without adding an empty last line, so "a\nb\n" gives two lines.
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    lines.push_back(rest.substr(0, eol));
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
  }
  if (lines.empty()) return c.ok("log file", path + ": empty");
  // With 25 lines, from is 15 and the last 10 are shown; with 4, all 4.
  const size_t from = lines.size() > shownLogLines ? lines.size() - shownLogLines : 0;
  c.ok("log file", path + ": its last " + std::to_string(lines.size() - from) + " lines:",
       std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()));
}

void checkBridge(HostSystem& sys, Checker& c, const BridgeProbe& probe) {
  const BridgeProbe::Config cfg = probe.config();
  // Without a configuration the daemon address is unknown, so no later bridge check runs.
  if (cfg.err) return c.fail("configuration", cfg.err.text());
  if (cfg.fileExists) {
    c.ok("configuration", cfg.path + ": daemon at " + cfg.daemon);
  } else {
    c.ok("configuration",
         "no " + cfg.path + ", so the bridge uses the default daemon address " + cfg.daemon);
  }
  for (const std::string& key : cfg.ignoredKeys) {
    std::string text = cfg.path + ": the bridge ignores the key " + quote(key);
    std::string_view best;
    // Starting at 3 lets only keys at most two edits away win, and ties keep the first known key.
    size_t bestDistance = 3;  // at most two edits away
    for (std::string_view known : knownConfigKeys) {
      if (const size_t d = editDistance(key, known); d < bestDistance)
        best = known, bestDistance = d;
    }
    if (!best.empty()) text += ": did you mean " + quote(best) + "?";
    c.warn("configuration", text);
  }
  // The log is checked only when the configuration names one.
  if (!cfg.log.empty()) checkLogFile(sys, c, cfg.log);
  const BridgeProbe::Greeting g = probe.greet(cfg.daemon);
  // Checked before the generic error: the daemon answered but belongs to another account, and the
  // error text fills the middle of the sentence.
  if (g.foreignOwner) {
    return c.fail("daemon", cfg.daemon + " is reachable, but " + g.err.text() +
                                ", so the bridge refuses it: stop the program of that account "
                                "that listens there and start the daemon as yourself");
  }
  if (g.err) return c.fail("daemon", g.err.text());
  std::string text = cfg.daemon + " answered the bridge's greeting with protocol " +
                     std::to_string(g.protocol) +
                     " (the doctor closed the connection before attaching, so the daemon "
                     "pushed nothing)";
  if (!g.owner.empty()) text += "; its owner: " + g.owner;
  c.ok("daemon", text);
}

// "NativeMessagingUserLevelHosts": false in a managed policy turns the
// per-user manifests off for that browser.
void checkPolicies(HostSystem& sys, Checker& c) {
  for (const PolicyPlace& place : userLevelHostPolicyPlaces(sys.os())) {
    std::vector<std::string> found;
    if (sys.os() == OsKind::windows) {
      for (Hive hive : {Hive::localMachine, Hive::currentUser}) {
        auto v =
            sys.registryDword(hive, std::string(place.place), std::string(userLevelHostsPolicy));
        if (!v.err && v.value == 0) found.push_back(registryName(hive, std::string(place.place)));
      }
    } else {
      auto names = sys.listDirectory(std::string(place.place));
      if (names.err) continue;
      std::sort(names.value.begin(), names.value.end());
      for (const std::string& name : names.value) {
        if (!name.ends_with(".json")) continue;
        const std::string path = std::string(place.place) + "/" + name;
        auto text = sys.readFile(path);
        if (text.err) continue;
        auto fields = json::readFieldMap(std::move(text.value));
        if (fields.err) continue;
        const auto v = fields.value.find(userLevelHostsPolicy);
        // The raw value must be exactly the literal false.
        if (v && *v == "false") found.push_back(path);
      }
    }
    for (const std::string& where : found) {
      c.fail(std::string(place.browsers) + " policy",
             where + " sets " + std::string(userLevelHostsPolicy) +
                 " to false: this browser ignores every per-user manifest and starts only hosts "
                 "installed for the "
                 "whole machine (omrel-bridge-setup install --system, as " +
                 (sys.os() == OsKind::windows ? "an administrator" : "root") + ")");
    }
  }
}

// Stops at the first bad id; doctor then returns this error and no checks at all.
Error checkWantedIds(const DoctorOptions& opts) {
  for (const std::string& id : opts.chromiumIds) {
    if (!isChromiumExtensionId(id))
      return Error::make("chrome extension id " + quote(id) + " is not 32 letters from a to p");
  }
  for (const std::string& id : opts.firefoxIds) {
    if (!isFirefoxExtensionId(id))
      return Error::make("firefox extension id " + quote(id) + " is not an add-on id");
  }
  return {};
}

// Which dialects have a manifest somewhere: install registers a browser
// only for the extension ids it was given, so a present Firefox without a
// manifest is no fault when only Chromium-family ids were registered (and
// the other way round). With nothing registered at all, every present
// browser's missing manifest is a fault.
struct Registered {
  bool chromium = false, firefox = false;
  // True only when this family has no manifest anywhere and the other family does; with chromium
  // set and firefox not, a Firefox location is left out, while with neither set nothing is.
  bool leftOut(const HostLocation& loc) const {
    const bool own = loc.browser->family == Family::firefox ? firefox : chromium;
    return !own && (chromium || firefox);
  }
};

// Called after the machine-wide locations are appended, so a system manifest counts as registered
// too.
Registered registeredFamilies(HostSystem& sys, const std::vector<HostLocation>& locations) {
  Registered r;
  for (const HostLocation& loc : locations) {
    if (manifestInstalled(sys, loc))
      (loc.browser->family == Family::firefox ? r.firefox : r.chromium) = true;
  }
  return r;
}

// The browsers looked at: those present for this user and those with a
// manifest installed, or the ones named (present, installed, or a native
// copy whose manifest would be missing). Browsers that share a manifest
// (Chrome's channels, Brave and Vivaldi on Windows) are checked once for it.
void checkBrowsers(HostSystem& sys, Checker& c, const std::vector<const BrowserInfo*>& named) {
  const EnvLookup env = [&sys](std::string_view n) { return sys.env(n); };
  auto locations = hostLocations(sys.os(), env);
  if (locations.err) return c.fail("browsers", locations.err.text());
  // The machine-wide manifests are looked at whenever they exist.
  if (auto system = systemHostLocations(sys.os(), env); !system.err) {
    for (HostLocation& loc : system.value) locations.value.push_back(std::move(loc));
  }
  const Registered registered = registeredFamilies(sys, locations.value);
  size_t checked = 0;
  std::vector<std::string> seen;  // manifests (registry keys on Windows) already looked at
  for (const HostLocation& loc : locations.value) {
    // The scope prefix keeps a per-user and a machine-wide location with the same path apart.
    const std::string id = (loc.system ? "system:" : "user:") +
                           (loc.registryKey.empty() ? loc.manifestPath : loc.registryKey);
    // A repeated id gets installed and present both false, so the wanted test always skips a
    // shared manifest after its first browser.
    const bool fresh = std::find(seen.begin(), seen.end(), id) == seen.end();
    const bool installed = fresh && manifestInstalled(sys, loc);
    const bool present = !loc.system && fresh && isPresent(sys, loc);
    const bool isNamed = std::find(named.begin(), named.end(), loc.browser) != named.end();
    // When browsers are named, a named native copy is checked even if absent, so its missing
    // manifest shows up as a failure.
    const bool wanted =
        named.empty() ? present || installed
                      : isNamed && (installed || (fresh && !loc.system &&
                                                  (loc.packaging == Packaging::native || present)));
    if (!wanted) continue;
    seen.push_back(id);
    ++checked;
    // An unsupported copy with nothing installed gets a warning; an installed one goes through
    // location(), which fails it.
    if (!loc.unsupported.empty() && !installed) {
      // Present, and nothing registered where it cannot work: say why this
      // copy of the browser will not reach the bridge.
      c.warn(titleOf(loc), "cannot start the bridge: " + std::string(loc.unsupported));
    } else if (named.empty() && !installed && registered.leftOut(loc)) {
      c.notRegistered(loc);
    } else {
      c.location(loc);
    }
  }
  if (checked == 0) {
    c.fail("browsers", "found no supported browser for this user and no manifest of " +
                           std::string(hostName) +
                           "; run omrel-bridge-setup install, or name a browser with --browser (" +
                           supportedBrowserNames() + ")");
  }
}

}  // namespace

// The three prefixes are five characters wide, so the text and the seven-space indent of detail
// lines line up.
std::string formatCheck(const Check& check) {
  // Texts carry what manifests, hosts and files said: escaped, so that no
  // control sequence reaches the terminal and a line stays one line.
  std::string line = (!check.ok       ? "FAIL "
                      : check.warning ? "warn "
                                      : "ok   ") +
                     escapeLogText(check.subject + ": " + check.text);
  for (const std::string& d : check.details) line += "\n       " + escapeLogText(d);
  return line;
}

std::string summaryLine(const std::vector<Check>& checks) {
  size_t ok = 0, warnings = 0, failures = 0;
  // Each record lands in exactly one bucket; for example "3 ok, 1 warning, 0 failures".
  for (const Check& c : checks) ++(!c.ok ? failures : c.warning ? warnings : ok);
  const auto count = [](size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  return count(ok, "ok", "ok") + ", " + count(warnings, "warning", "warnings") + ", " +
         count(failures, "failure", "failures");
}

// Bad options come back as an error with no checks; otherwise the result carries no error, and the
// checks hold any failures.
Result<std::vector<Check>> doctor(HostSystem& sys, const DoctorOptions& opts,
                                  const BridgeProbe& probe) {
  auto named = namedBrowsers(opts.browsers);
  if (named.err) return {{}, named.err};
  if (Error err = checkWantedIds(opts)) return {{}, err};
  std::vector<Check> out;
  Checker c(sys, out, opts, probe);
  c.ok("omrel-bridge-setup " + probe.version,
       "checks the set-up; the bridge beside it is " +
           (probe.bridge.empty() ? std::string("unknown") : probe.bridge));
  if (!opts.manifestDir.empty()) {
    // A manifest folder is checked as the first named browser's family, or as Chromium when none
    // is named.
    const Family family = !named.value.empty() ? named.value.front()->family : Family::chromium;
    const PathStyle style = sys.os() == OsKind::windows ? PathStyle::windows : PathStyle::posix;
    c.manifest("manifest folder", joinPath({opts.manifestDir, manifestFileName()}, style), family);
  } else {
    checkBrowsers(sys, c, named.value);
    checkPolicies(sys, c);
  }
  // The bridge checks run in both modes and always come last.
  checkBridge(sys, c, probe);
  return {std::move(out), {}};
}

}  // namespace omrel::setup
