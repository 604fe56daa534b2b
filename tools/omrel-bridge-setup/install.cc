/*
 * Registers a native messaging host for browsers by writing JSON manifests and, where a location
 * has one, a registry key whose default value points at the manifest. install checks the ids and
 * the bridge path, then writes either one manifest into a given folder or one at each chosen
 * location from the host table, merging ids already allowed there. Everything written is noted in
 * a JSON record beside the user or system configuration, and uninstall reads it back. uninstall
 * trusts the record only where it matches known places: it removes manifests and keys, then
 * created keys and folders, innermost first.
 */
#include "install.h"

#include <algorithm>

#include "base/quote.h"
#include "base/utf8.h"
#include "hostmanifest.h"
#include "json/json.h"
#include "platform/configdir.h"
#include "platform/fs.h"

namespace omrel::setup {
namespace {

PathStyle styleOf(OsKind os) {
  return os == OsKind::windows ? PathStyle::windows : PathStyle::posix;
}

// The lambda captures sys by reference, so the EnvLookup must not outlive the HostSystem it reads
// from.
EnvLookup envOf(HostSystem& sys) {
  return [&sys](std::string_view name) { return sys.env(name); };
}

// joinPath is relied on to resolve the ".." segment; ensureFolder stops its upward walk when this
// returns the path unchanged, as it does at the root.
std::string parentOf(HostSystem& sys, const std::string& path) {
  return joinPath({path, ".."}, styleOf(sys.os()));
}

// The hive follows the run's --system flag, not each location, so keys are always read and written
// in one hive per run.
Hive hiveOf(bool system) { return system ? Hive::localMachine : Hive::currentUser; }

Result<std::vector<HostLocation>> locationsFor(HostSystem& sys, bool system) {
  return system ? systemHostLocations(sys.os(), envOf(sys)) : hostLocations(sys.os(), envOf(sys));
}

// Returns an empty Error when the run is per user or already privileged; only a --system run
// without privilege fails.
Error checkPrivilege(HostSystem& sys, bool system, std::string_view command) {
  if (!system || sys.privileged()) return {};
  return Error::make(std::string(command) +
                     " --system writes for every user of this machine: run it as " +
                     (sys.os() == OsKind::windows ? "an administrator" : "root"));
}

// Linear search keeps the first-seen order, which the record, the kept-id list and the manifests
// all rely on.
void addUnique(std::vector<std::string>& v, const std::string& s) {
  if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
}

// What install wrote, kept between runs so that uninstall can take it away.
struct Record {
  std::vector<std::string> folders;    // created by install
  std::vector<std::string> manifests;  // written by install
  // Keys whose default value install set to a manifest path, relative to the hive chosen by the
  // run's --system flag.
  std::vector<std::string> registryKeys;
  // Keys above registryKeys that install had to create (Software\Google, say).
  std::vector<std::string> createdKeys;
};

// The JSON field names shared by readRecord and writeRecord; a record that lacks one of them reads
// it as an empty list.
constexpr std::string_view recordFolders = "folders";
constexpr std::string_view recordManifests = "manifests";
constexpr std::string_view recordKeys = "registry_keys";
constexpr std::string_view recordCreatedKeys = "registry_keys_created";

// The system-wide manifests the Debian package looks after: its maintainer
// script (packaging/linux/write-system-manifests) writes them and lists them
// here. install --system and uninstall --system neither replace nor remove
// them.
constexpr std::string_view packageFileLists[] = {"/var/lib/omrel-bridge/manifests"};
// Appended to errors and notes where a --system run meets a manifest listed by the package.
constexpr std::string_view packageIdsHint =
    "With the package, set the allowed extension ids system-wide in /etc/omrel/extension-ids "
    "and run dpkg-reconfigure omrel-bridge";

// Only unix-like systems have package lists; elsewhere the result is empty. Each list file holds
// one path per line; blank lines are skipped, and a list that cannot be read is passed over as if
// empty. Example: "a\n\nb" gives [a, b]; a last line without a newline is still taken.
std::vector<std::string> packageManagedFiles(HostSystem& sys) {
  std::vector<std::string> files;
  if (sys.os() != OsKind::unixLike) return files;
  for (std::string_view list : packageFileLists) {
    auto text = sys.readFile(std::string(list));
    if (text.err) continue;
    std::string_view rest = text.value;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      if (!line.empty()) files.emplace_back(line);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
  }
  return files;
}

// A missing record is an empty one.
Result<Record> readRecord(HostSystem& sys, const std::string& path) {
  // errNotExist is tested before the generic error check, so a first install starts from an empty
  // record instead of failing.
  auto text = sys.readFile(path);
  if (text.err.is(errNotExist)) return {};
  if (text.err) return {{}, Error::wrap("read " + path + ": ", text.err)};
  auto fields = json::readFieldMap(std::move(text.value));
  if (fields.err) return {{}, Error::wrap("parse " + path + ": ", fields.err)};
  Record record;
  const std::pair<std::string_view, std::vector<std::string>*> lists[] = {
      {recordFolders, &record.folders},
      {recordManifests, &record.manifests},
      {recordKeys, &record.registryKeys},
      {recordCreatedKeys, &record.createdKeys},
  };
  // A field that is absent leaves its list empty; a field that is present but not an array of
  // strings fails the whole read, naming the field.
  for (const auto& [name, list] : lists) {
    const auto raw = fields.value.find(name);
    if (!raw) continue;
    auto items = jsonStringArray(*raw);
    if (items.err)
      return {{}, Error::wrap("parse " + path + ": \"" + std::string(name) + "\": ", items.err)};
    *list = std::move(items.value);
  }
  return {std::move(record), {}};
}

// Each list is encoded on its own and embedded as raw JSON, so the object writer does not encode
// it a second time. The trailing newline keeps the file a text file.
Error writeRecord(HostSystem& sys, const std::string& path, const Record& record) {
  const std::string folders = jsonArray(record.folders);
  const std::string manifests = jsonArray(record.manifests);
  const std::string keys = jsonArray(record.registryKeys);
  const std::string createdKeys = jsonArray(record.createdKeys);
  const json::Object obj = {
      {std::string(recordFolders), json::Raw{folders}},
      {std::string(recordManifests), json::Raw{manifests}},
      {std::string(recordKeys), json::Raw{keys}},
      {std::string(recordCreatedKeys), json::Raw{createdKeys}},
  };
  std::string text;
  if (Error err = json::writeObject(obj, text)) return err;
  text += '\n';
  if (Error err = sys.writeFile(path, text)) return Error::wrap("write " + path + ": ", err);
  return {};
}

// Makes sure the folder exists, creating it and any missing folders above
// it; each folder created is added to created, outermost first.
Error ensureFolder(HostSystem& sys, const std::string& path, std::vector<std::string>& created) {
  // Walks upward collecting each missing folder, innermost first, until an existing folder is met.
  // Example: with /a present and /a/b/c asked for, missing is [/a/b/c, /a/b]; the reverse loop
  // creates /a/b, then /a/b/c. A path component that exists but is not a folder stops the walk
  // with an error before anything is created.
  std::vector<std::string> missing;
  std::string p = path;
  for (;;) {
    const FileKind kind = sys.fileKind(p);
    if (kind == FileKind::directory) break;
    if (kind != FileKind::missing) return Error::make(p + " exists and is not a folder");
    missing.push_back(p);
    const std::string up = parentOf(sys, p);
    if (up == p) break;  // the root itself is missing: makeDirectory reports it
    p = up;
  }
  // Creation stops at the first failure, and only folders already made have been added to created,
  // so the record lists only folders that exist.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (Error err = sys.makeDirectory(*it)) return Error::wrap("create folder " + *it + ": ", err);
    addUnique(created, *it);
  }
  return {};
}

// The manifest's "name" is this host's: the file is ours to replace or
// remove.
// A path where some browser's manifest of this host may lie: Linux and
// macOS browsers read manifests from a folder named NativeMessagingHosts or
// native-messaging-hosts, by the host's name. On Windows the files lie in
// %LOCALAPPDATA%\omrel, whose known places are all there is.
bool isManifestPlace(OsKind os, const std::string& path) {
  // Rejects Windows, relative paths and any path that cleanPath would change, so segments like
  // ".." cannot lead a recorded path out of a manifest folder.
  if (os == OsKind::windows || !isAbsolutePath(os, path) ||
      cleanPath(path, PathStyle::posix) != path)
    return false;
  const std::string suffixes[] = {"/NativeMessagingHosts/" + manifestFileName(),
                                  "/native-messaging-hosts/" + manifestFileName()};
  for (const std::string& suffix : suffixes) {
    if (path.size() > suffix.size() && path.ends_with(suffix)) return true;
  }
  return false;
}

// Any parse failure, a missing "name" or a non-string "name" all count as not this host's, so such
// a file is neither replaced nor removed.
bool namesThisHost(std::string text) {
  auto fields = json::readFieldMap(std::move(text));
  if (fields.err) return false;
  const auto raw = fields.value.find("name");
  if (!raw) return false;
  auto name = jsonString(*raw);
  return !name.err && name.value == hostName;
}

// At least one id of either family must be given; every id given is checked, and the first bad one
// is reported.
Error checkIds(const InstallOptions& opts) {
  if (opts.chromiumIds.empty() && opts.firefoxIds.empty()) {
    return Error::make(
        "give the extension's id with --chrome-extension-id ID or --firefox-extension-id ID");
  }
  for (const std::string& id : opts.chromiumIds) {
    if (!isChromiumExtensionId(id)) {
      return Error::make("chrome extension id " + quote(id) + " is not 32 letters from a to p");
    }
  }
  for (const std::string& id : opts.firefoxIds) {
    if (!isFirefoxExtensionId(id)) {
      return Error::make(
          "firefox extension id " + quote(id) +
          " is not an add-on id like name@example.org or {01234567-89ab-cdef-0123-456789abcdef}");
    }
  }
  return {};
}

// An empty given path falls back to the bridge beside this program; the "--bridge PATH" hint is
// added only in that case, since a user-given path was chosen on purpose. The UTF-8 and
// absoluteness checks run before cleanPath, on the path as given.
Result<std::string> checkedBridgePath(HostSystem& sys, const std::string& given) {
  std::string path = given;
  if (path.empty()) {
    auto def = defaultBridgePath(sys);
    if (def.err) return {{}, Error::wrap("find omrel-bridge beside this program: ", def.err)};
    path = def.value;
  }
  if (!utf8::valid(path)) {
    // A manifest is JSON text: such a path would reach the browser changed.
    return {{},
            Error::make("the bridge path " + quote(path) +
                        " is not valid UTF-8, which a manifest cannot hold; "
                        "rename the folder or give another path")};
  }
  if (!isAbsolutePath(sys.os(), path)) {
    return {{}, Error::make("the bridge path " + quote(path) + " is not absolute")};
  }
  path = cleanPath(path, styleOf(sys.os()));
  const std::string hint = given.empty() ? "; give its path with --bridge PATH" : "";
  // Only an executable is accepted; FileKind::other falls through to the generic "not a regular
  // file" error after the switch.
  switch (sys.fileKind(path)) {
    case FileKind::executable:
      return {std::move(path), {}};
    case FileKind::missing:
      return {{}, Error::make("the bridge " + path + " does not exist" + hint)};
    case FileKind::directory:
      return {{}, Error::make("the bridge " + path + " is a folder" + hint)};
    case FileKind::file:
      return {{}, Error::make("the bridge " + path + " is not executable")};
    case FileKind::other:
      break;
  }
  return {{}, Error::make("the bridge " + path + " is not a regular file")};
}

const std::vector<std::string>& idsFor(const InstallOptions& opts, Family family) {
  return family == Family::chromium ? opts.chromiumIds : opts.firefoxIds;
}

std::string_view idOption(Family family) {
  return family == Family::chromium ? "--chrome-extension-id" : "--firefox-extension-id";
}

// The valid ids of family a manifest text allows, in its order; none when
// it is not a manifest of this host.
std::vector<std::string> allowedIds(const std::string& text, Family family) {
  // A text that does not parse, lacks the family's field or holds a non-string entry yields no
  // ids; entries that are not valid ids are dropped rather than failing.
  auto fields = json::readFieldMap(text);
  if (fields.err) return {};
  const bool chromium = family == Family::chromium;
  const auto raw = fields.value.find(chromium ? "allowed_origins" : "allowed_extensions");
  if (!raw) return {};
  auto entries = jsonStringArray(*raw);
  if (entries.err) return {};
  std::vector<std::string> ids;
  const std::string scheme = "chrome-extension://";
  for (const std::string& e : entries.value) {
    if (!chromium) {
      if (isFirefoxExtensionId(e)) addUnique(ids, e);
    } else if (e.size() == scheme.size() + 33 && e.starts_with(scheme) && e.back() == '/') {
      const std::string id = e.substr(scheme.size(), 32);
      if (isChromiumExtensionId(id)) addUnique(ids, id);
    }
  }
  return ids;
}

// Writes one manifest at path for family, making its folder (recorded in
// created) when missing. A file there that is not a manifest of this host is
// not replaced; one that is keeps the ids it allows unless
// opts.replaceIds. kept receives the ids kept that were not given.
Error writeManifest(HostSystem& sys, const InstallOptions& opts, const std::string& bridge,
                    Family family, const std::string& path, std::vector<std::string>& created,
                    std::vector<std::string>& kept) {
  // The folder is made before the old file is read; if a later step fails, the created folders are
  // already noted so the record can still list them.
  if (Error err = ensureFolder(sys, parentOf(sys, path), created)) return err;
  auto old = sys.readFile(path);
  if (old.err && !old.err.is(errNotExist)) return Error::wrap("read " + path + ": ", old.err);
  std::vector<std::string> ids;
  if (!old.err) {
    if (!namesThisHost(old.value)) {
      return Error::make(path + " exists and is not a manifest of " + std::string(hostName) +
                         "; not replaced");
    }
    // Old ids come first and the given ids are appended after them. Example: old allows [x, y],
    // given [y, z] gives [x, y, z], and kept receives [x], the id the user did not name. With
    // --replace-ids the result is just [y, z].
    if (!opts.replaceIds) {
      ids = allowedIds(old.value, family);
      for (const std::string& id : ids) {
        const auto& given = idsFor(opts, family);
        if (std::find(given.begin(), given.end(), id) == given.end()) addUnique(kept, id);
      }
    }
  }
  for (const std::string& id : idsFor(opts, family)) addUnique(ids, id);
  auto text = manifestText(family, bridge, ids);
  if (text.err) return text.err;
  if (Error err = sys.writeFile(path, text.value)) return Error::wrap("write " + path + ": ", err);
  return {};
}

// Prints nothing when no old id was kept, so runs that only restate the ids stay quiet.
void printKept(const std::vector<std::string>& kept, const Print& print) {
  if (kept.empty()) return;
  std::string list;
  for (const std::string& id : kept) list += (list.empty() ? "" : ", ") + id;
  print("kept the ids allowed already: " + list + " (--replace-ids allows only the ids given)");
}

// Writes a single manifest into opts.manifestDir, touching no registry and no install record, so
// uninstall --manifest-dir is its only undo.
Error installIntoFolder(HostSystem& sys, const InstallOptions& opts, const std::string& bridge,
                        const std::vector<const BrowserInfo*>& named, const Print& print) {
  // The folder's browser decides the dialect; Chromium unless told otherwise.
  Family family = named.empty() ? Family::chromium : named.front()->family;
  // Every named browser must share the first one's family, since one manifest file holds only one
  // dialect.
  for (const BrowserInfo* b : named) {
    if (b->family != family) return Error::make("--manifest-dir takes browsers of one family only");
  }
  if (idsFor(opts, family).empty()) {
    return Error::make("give the extension's id with " + std::string(idOption(family)) + " ID");
  }
  if (!isAbsolutePath(sys.os(), opts.manifestDir)) {
    return Error::make("--manifest-dir " + quote(opts.manifestDir) +
                       " is not given by its absolute path");
  }
  const std::string dir = cleanPath(opts.manifestDir, styleOf(sys.os()));
  const std::string path = joinPath({dir, manifestFileName()}, styleOf(sys.os()));
  std::vector<std::string> created, kept;
  // Folders created are printed even when the write then fails, so the user learns what was left
  // behind.
  Error err = writeManifest(sys, opts, bridge, family, path, created, kept);
  for (const std::string& folder : created) print("created folder " + folder);
  if (err) return err;
  print("wrote " + path);
  printKept(kept, print);
  return {};
}

// The locations install writes: every one of the table whose dialect has
// ids, or those of the browsers named. Sandboxed copies get nothing, with a
// word why only where that copy is installed.
Result<std::vector<const HostLocation*>> chosenLocations(
    HostSystem& sys, const InstallOptions& opts, const std::vector<HostLocation>& locations,
    const std::vector<const BrowserInfo*>& named, const Print& print) {
  // A browser named explicitly without ids for its family is an error, while an unnamed one is
  // only skipped below with a note.
  for (const BrowserInfo* b : named) {
    if (idsFor(opts, b->family).empty()) {
      return {{},
              Error::make(std::string(b->title) + " needs the extension's id: " +
                          std::string(idOption(b->family)) + " ID")};
    }
  }
  std::vector<const HostLocation*> chosen;
  std::vector<const BrowserInfo*> skipped;
  for (const HostLocation& loc : locations) {
    if (!named.empty() && std::find(named.begin(), named.end(), loc.browser) == named.end()) {
      continue;
    }
    // The skip note is printed once per browser, although the table may list several locations for
    // it.
    if (idsFor(opts, loc.browser->family).empty()) {
      if (std::find(skipped.begin(), skipped.end(), loc.browser) == skipped.end()) {
        print("skipped " + std::string(loc.browser->title) + ": no " +
              std::string(idOption(loc.browser->family)) + " given");
        skipped.push_back(loc.browser);
      }
      continue;
    }
    // Locations marked unsupported are never written; the note is printed only where isPresent
    // finds that copy installed.
    if (!loc.unsupported.empty()) {
      if (isPresent(sys, loc)) {
        print("not registered for " + titleOf(loc) + ": " + std::string(loc.unsupported));
      }
      continue;
    }
    chosen.push_back(&loc);
  }
  // Failing here keeps a run that would register nothing from writing an empty record or reporting
  // success.
  if (chosen.empty()) {
    return {{},
            Error::make("nothing to register: no browser of the table can start the bridge "
                        "with the ids given")};
  }
  return {std::move(chosen), {}};
}

// Writes the manifest of one location (once per path) and its registry key
// (once per key), noting both in the record.
Error registerLocation(HostSystem& sys, const InstallOptions& opts, const std::string& bridge,
                       const HostLocation& loc, Record& rec, std::vector<std::string>& written,
                       std::vector<std::string>& keysSet, std::vector<std::string>& kept,
                       const Print& print) {
  const std::string& path = loc.manifestPath;
  // Several locations can share one manifest path; written makes each path be written once per
  // run, though each location still prints its own registration line.
  if (std::find(written.begin(), written.end(), path) == written.end()) {
    if (Error err = writeManifest(sys, opts, bridge, loc.browser->family, path, rec.folders, kept))
      return err;
    addUnique(rec.manifests, path);
    written.push_back(path);
    print("wrote " + path);
  }
  const Hive hive = hiveOf(loc.system);
  if (!loc.registryKey.empty()) {
    if (std::find(keysSet.begin(), keysSet.end(), loc.registryKey) == keysSet.end()) {
      // The keys above it that are missing: uninstall removes them again
      // when they are empty.
      for (size_t at = loc.registryKey.find('\\'); at != std::string::npos;
           at = loc.registryKey.find('\\', at + 1)) {
        const std::string above = loc.registryKey.substr(0, at);
        if (!sys.registryKeyExists(hive, above)) addUnique(rec.createdKeys, above);
      }
      if (Error err = sys.setRegistryDefault(hive, loc.registryKey, path))
        return Error::wrap("set " + registryName(hive, loc.registryKey) + ": ", err);
      keysSet.push_back(loc.registryKey);
      addUnique(rec.registryKeys, loc.registryKey);
    }
    print("registered " + registryName(hive, loc.registryKey) + " for " + titleOf(loc));
  } else if (loc.browser->family == Family::firefox && loc.packaging != Packaging::native) {
    print("registered for " + titleOf(loc) +
          " through the desktop's WebExtensions portal, which reads " + path +
          " and asks once before it starts the bridge");
  } else {
    print("registered for " + titleOf(loc));
  }
  return {};
}

// The privilege check, the choice of locations and the package-ownership check all run before
// anything is written, so a refused run leaves nothing behind.
Error installAtLocations(HostSystem& sys, const InstallOptions& opts, const std::string& bridge,
                         const std::vector<const BrowserInfo*>& named, const Print& print) {
  if (Error err = checkPrivilege(sys, opts.system, "install")) return err;
  auto locations = locationsFor(sys, opts.system);
  if (locations.err) return locations.err;
  auto chosen = chosenLocations(sys, opts, locations.value, named, print);
  if (chosen.err) return chosen.err;
  if (opts.system) {
    // Nothing is written when any of it is the package's.
    const std::vector<std::string> managed = packageManagedFiles(sys);
    // A single package-owned path among the chosen ones stops the whole run, not just that
    // location.
    for (const HostLocation* loc : chosen.value) {
      if (std::find(managed.begin(), managed.end(), loc->manifestPath) != managed.end()) {
        return Error::make(loc->manifestPath +
                           " belongs to the omrel-bridge package; not replaced. " +
                           std::string(packageIdsHint));
      }
    }
  }

  auto where = recordPath(sys, opts.system);
  if (where.err) return Error::wrap("find where to keep the install record: ", where.err);
  // The existing record is loaded and extended, so repeated installs accumulate what uninstall
  // will later take away.
  auto record = readRecord(sys, where.value);
  if (record.err) return record.err;
  Record& rec = record.value;

  Error err;
  std::vector<std::string> written, keysSet, kept;
  for (const HostLocation* loc : chosen.value) {
    // The loop stops at the first failed location; later locations are not tried.
    if ((err = registerLocation(sys, opts, bridge, *loc, rec, written, keysSet, kept, print)))
      break;
  }
  printKept(kept, print);
  // The record is kept even when a step failed, so that uninstall can take
  // away what was written before it.
  Error recErr = ensureFolder(sys, parentOf(sys, where.value), rec.folders);
  if (!recErr) recErr = writeRecord(sys, where.value, rec);
  if (err) return err;
  return recErr;
}

}  // namespace

// On Windows presence is a registry key in the location's own hive; elsewhere it is a directory
// that must exist.
bool isPresent(HostSystem& sys, const HostLocation& loc) {
  if (sys.os() == OsKind::windows) return sys.registryKeyExists(hiveOf(loc.system), loc.presence);
  return sys.fileKind(loc.presence) == FileKind::directory;
}

// The bridge is assumed to lie in the same folder as this program, with the platform's executable
// suffix.
Result<std::string> defaultBridgePath(HostSystem& sys) {
  auto self = sys.selfPath();
  if (self.err) return self;
  const std::string name = sys.os() == OsKind::windows ? "omrel-bridge.exe" : "omrel-bridge";
  return {joinPath({parentOf(sys, self.value), name}, styleOf(sys.os())), {}};
}

// Names are looked up one by one, keeping the first order and dropping repeats; the first unknown
// name fails with the list of supported names.
Result<std::vector<const BrowserInfo*>> namedBrowsers(const std::vector<std::string>& names) {
  std::vector<const BrowserInfo*> out;
  for (const std::string& name : names) {
    const BrowserInfo* b = findBrowser(name);
    if (b == nullptr) {
      std::string known;
      for (const BrowserInfo& s : supportedBrowsers())
        known += (known.empty() ? "" : ", ") + std::string(s.name);
      return {{}, Error::make("unknown browser " + quote(name) + " (supported: " + known + ")")};
    }
    if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(b);
  }
  return {std::move(out), {}};
}

// System records lie in fixed folders on macOS and unix-like systems and in a folder derived from
// the environment on Windows; per-user records lie under the user's configuration folder, in an
// omrel subfolder except on Windows. Both end in bridge-setup.json.
Result<std::string> recordPath(HostSystem& sys, bool system) {
  Result<std::string> dir;
  if (system) {
    switch (sys.os()) {
      case OsKind::windows:
        dir = windowsSystemManifestDir(envOf(sys));
        break;
      case OsKind::mac:
        dir.value = "/Library/Application Support/omrel";
        break;
      case OsKind::unixLike:
        dir.value = "/etc/omrel";
        break;
    }
    if (dir.err) return dir;
    return {joinPath({dir.value, "bridge-setup.json"}, styleOf(sys.os())), {}};
  }
  switch (sys.os()) {
    case OsKind::windows:
      dir = windowsManifestDir(envOf(sys));
      break;
    case OsKind::mac:
      dir = macConfigDir(envOf(sys));
      if (!dir.err) dir.value = joinPath({dir.value, "omrel"}, PathStyle::posix);
      break;
    case OsKind::unixLike:
      dir = unixConfigDir(envOf(sys));
      if (!dir.err) dir.value = joinPath({dir.value, "omrel"}, PathStyle::posix);
      break;
  }
  if (dir.err) return dir;
  return {joinPath({dir.value, "bridge-setup.json"}, styleOf(sys.os())), {}};
}

// Ids and browser names are checked before the bridge path, so a bad id is reported without
// touching the file system.
Error install(HostSystem& sys, const InstallOptions& opts, const Print& print) {
  if (Error err = checkIds(opts)) return err;
  auto named = namedBrowsers(opts.browsers);
  if (named.err) return named.err;
  auto bridge = checkedBridgePath(sys, opts.bridge);
  if (bridge.err) return bridge.err;
  if (!opts.manifestDir.empty())
    return installIntoFolder(sys, opts, bridge.value, named.value, print);
  return installAtLocations(sys, opts, bridge.value, named.value, print);
}

// Errors while removing are collected in failed and printed as they come, and the sweep continues;
// only the last failure is returned.
Error uninstall(HostSystem& sys, const UninstallOptions& opts, const Print& print) {
  const PathStyle style = styleOf(sys.os());
  bool removedAny = false;
  Error failed;

  // A missing file is skipped without notice; a file not naming this host is left in place.
  auto removeManifest = [&](const std::string& path) {
    auto text = sys.readFile(path);
    if (text.err.is(errNotExist)) return;
    if (text.err) {
      failed = Error::wrap("read " + path + ": ", text.err);
      print("could not read " + path + ": " + text.err.text());
      return;
    }
    if (!namesThisHost(std::move(text.value))) {
      print("left " + path + " alone: it is not a manifest of " + std::string(hostName));
      return;
    }
    if (Error err = sys.removeFile(path)) {
      failed = Error::wrap("remove " + path + ": ", err);
      print("could not remove " + path + ": " + err.text());
      return;
    }
    removedAny = true;
    print("removed " + path);
  };

  // This branch removes only the one manifest; the path is joined as given, without cleanPath, and
  // no record or registry key is consulted.
  if (!opts.manifestDir.empty()) {
    removeManifest(joinPath({opts.manifestDir, manifestFileName()}, style));
    if (!removedAny && !failed) print("nothing to remove");
    return failed;
  }

  if (Error err = checkPrivilege(sys, opts.system, "uninstall")) return err;
  auto where = recordPath(sys, opts.system);
  if (where.err) return Error::wrap("find the install record: ", where.err);
  auto record = readRecord(sys, where.value);
  // An unreadable or malformed record is replaced by an empty one, so uninstall still clears every
  // known location.
  if (record.err) {
    // Without the record the known locations are still swept.
    print("ignoring the install record: " + record.err.text());
    record.value = {};
  }
  Record& rec = record.value;
  auto locations = locationsFor(sys, opts.system);
  const Hive hive = hiveOf(opts.system);
  std::vector<std::string> manifests, keys;
  // When the table cannot be built, the sweep goes on with the record's manifests alone, and the
  // error is returned only at the end.
  if (!locations.err) {
    for (const HostLocation& loc : locations.value) {
      addUnique(manifests, loc.manifestPath);
      if (!loc.registryKey.empty()) addUnique(keys, loc.registryKey);
    }
  }
  // The record is a file anyone may have edited: only what install could
  // have written is taken from it. A registry key must be one of the known
  // keys; a manifest, one of the known places or (when the environment has
  // changed since) a host manifest file in a browser's manifest folder; a
  // folder, one on the way to such a manifest or to the record.
  for (const std::string& key : rec.registryKeys) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      print("ignored " + quote(key) + " in the install record: not a registry key install writes");
    }
  }
  // A created key must lie above one of the known keys.
  std::vector<std::string> createdKeys;
  for (const std::string& key : rec.createdKeys) {
    // key plus a backslash must be a strict prefix of a known key. Example: "A\B" qualifies for
    // known "A\B\C", but "A\BC" does not match "A\B"; an empty key is rejected before the test.
    const auto above = [&](const std::string& k) { return k.starts_with(key + "\\"); };
    if (!key.empty() && std::any_of(keys.begin(), keys.end(), above)) {
      addUnique(createdKeys, key);
    } else {
      print("ignored " + quote(key) + " in the install record: not a key install creates");
    }
  }
  // Record manifests already among the known places are skipped here, since they are in the list
  // already.
  for (const std::string& path : rec.manifests) {
    if (std::find(manifests.begin(), manifests.end(), path) != manifests.end()) continue;
    if (!isManifestPlace(sys.os(), path)) {
      print("ignored " + quote(path) + " in the install record: not a place install writes");
      continue;
    }
    manifests.push_back(path);
  }
  std::vector<std::string> folders;
  // A folder is kept only when absolute and, once cleaned, a proper ancestor of the record file or
  // of a manifest to be removed; the trailing separator stops "/a/b" from matching "/a/bc/...".
  for (const std::string& dir : rec.folders) {
    const std::string clean = cleanPath(dir, style);
    const std::string prefix = clean + (style == PathStyle::windows ? '\\' : '/');
    const auto leadsTo = [&](const std::string& path) { return path.starts_with(prefix); };
    if (isAbsolutePath(sys.os(), clean) &&
        (leadsTo(where.value) || std::any_of(manifests.begin(), manifests.end(), leadsTo))) {
      folders.push_back(clean);
    } else {
      print("ignored " + quote(dir) + " in the install record: not a folder install creates");
    }
  }

  // Package lists are read only for system runs, as only system locations can be package-owned.
  const std::vector<std::string> managed =
      opts.system ? packageManagedFiles(sys) : std::vector<std::string>();
  for (const std::string& path : manifests) {
    if (std::find(managed.begin(), managed.end(), path) != managed.end()) {
      // A package-owned manifest is noted only when present, so a missing one stays silent.
      if (sys.fileKind(path) != FileKind::missing) {
        print("left " + path + ": it belongs to the omrel-bridge package. " +
              std::string(packageIdsHint) + ", or remove the package");
      }
      continue;
    }
    removeManifest(path);
  }
  // Known keys are deleted whole, values included, without reading them.
  for (const std::string& key : keys) {
    // The key carries this host's name: whatever it holds, it is ours.
    if (!sys.registryKeyExists(hive, key)) continue;
    if (Error err = sys.deleteRegistryKey(hive, key)) {
      failed = Error::wrap("remove " + registryName(hive, key) + ": ", err);
      print("could not remove " + registryName(hive, key) + ": " + err.text());
      continue;
    }
    removedAny = true;
    print("removed " + registryName(hive, key));
  }
  // Innermost first: a key's path is longer than the path of the key above.
  std::sort(createdKeys.begin(), createdKeys.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& key : createdKeys) {
    if (!sys.registryKeyExists(hive, key)) continue;
    // A nonzero result is reported as the key not being empty, and the key is left.
    if (sys.deleteEmptyRegistryKey(hive, key)) {
      print("left " + registryName(hive, key) + ": it is not empty");
      continue;
    }
    removedAny = true;
    print("removed " + registryName(hive, key));
  }
  // The record goes before the folders, so its own folder can be empty when its turn comes.
  if (Error err = sys.removeFile(where.value); err && !err.is(errNotExist)) {
    failed = Error::wrap("remove " + where.value + ": ", err);
  }
  // Innermost first: a folder's path is longer than its parent's.
  std::sort(folders.begin(), folders.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& dir : folders) {
    if (sys.fileKind(dir) != FileKind::directory) continue;
    if (sys.removeDirectory(dir)) {
      print("left folder " + dir + ": it is not empty");
      continue;
    }
    removedAny = true;
    print("removed folder " + dir);
  }
  // The final note appears only when nothing was removed and nothing failed.
  if (!removedAny && !failed) print("nothing to remove");
  // A failure to build the table is returned in place of any removal error, but only after the
  // sweep has run.
  if (locations.err) return Error::wrap("find the browsers' folders: ", locations.err);
  return failed;
}

}  // namespace omrel::setup
