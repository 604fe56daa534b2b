#include "cli.h"

#include <optional>
#include <string_view>

#include "base/quote.h"

namespace omrel::setup {
namespace {

constexpr std::string_view usage = R"(usage:
  omrel-bridge-setup install --chrome-extension-id ID [--chrome-extension-id ID ...]
                             [--firefox-extension-id ID ...] [--browser NAME ...]
                             [--bridge PATH] [--manifest-dir DIR] [--system]
                             [--replace-ids]
  omrel-bridge-setup uninstall [--manifest-dir DIR] [--system]
  omrel-bridge-setup doctor [--browser NAME ...] [--manifest-dir DIR]
                            [--chrome-extension-id ID ...] [--firefox-extension-id ID ...]
                            [--no-start]
  omrel-bridge-setup --help | --version

Registers omrel-bridge as the native-messaging host "com.omrel.bridge" for the
current user, removes that registration, or checks that everything the
extension needs to reach the daemon is in place.

install     writes the host manifest for every browser, channel and packaging
            it knows, whether or not the browser has run yet (or for the ones
            named with --browser), and remembers what it wrote.
              --chrome-extension-id ID   an extension allowed to connect from a
                                         Chromium-family browser (32 letters a-p)
              --firefox-extension-id ID  an add-on allowed to connect from
                                         Firefox (name@example.org or {uuid})
              --browser NAME             chrome, chrome-beta, chrome-dev,
                                         chrome-canary, chromium, edge, edge-beta,
                                         edge-dev, edge-canary, brave, vivaldi,
                                         opera or firefox (repeatable)
              --bridge PATH              the bridge to start (absolute path;
                                         default: omrel-bridge beside this program)
              --system                   for every user of this machine (as root,
                                         or an administrator on Windows)
              --replace-ids              allow only the ids given; without it the
                                         ids a manifest allows already are kept
uninstall   removes what install (or install --system) wrote.
doctor      checks the manifests (and on Windows the registry), starts the
            bridge each one names as that browser would, and checks the
            bridge's configuration file, browser policies and the daemon, one
            line per check; exits 0 only when no check failed ("warn" lines
            are no failure).
              --chrome-extension-id ID   also check that every Chromium-family
              --firefox-extension-id ID  (Firefox) manifest allows this id
              --no-start                 do not start the bridge (starting it
                                         attaches it to the daemon briefly)

For a browser started with --user-data-dir=PROFILE, the manifest belongs in
PROFILE/NativeMessagingHosts: give --manifest-dir PROFILE/NativeMessagingHosts
to install, uninstall or doctor to work on that folder alone.
)";

struct Parsed {
  std::string command;
  InstallOptions install;
  bool help = false;
  bool version = false;
  bool noStart = false;
};

Result<Parsed> parse(std::span<const std::string> args) {
  Parsed p;
  if (args.empty()) return {{}, Error::make("no command given")};
  p.command = args[0];
  if (p.command == "--help" || p.command == "-h" || p.command == "help") {
    p.help = true;
    return {std::move(p), {}};
  }
  if (p.command == "--version") {
    p.version = true;
    return {std::move(p), {}};
  }
  if (p.command != "install" && p.command != "uninstall" && p.command != "doctor") {
    return {{}, Error::make("unknown command " + quote(p.command))};
  }
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      p.help = true;
      continue;
    }
    // --name VALUE or --name=VALUE
    std::string_view name = arg;
    std::optional<std::string> value;
    if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
    }
    const bool forInstall = p.command == "install";
    const bool forDoctor = p.command == "doctor";
    if (!value && ((name == "--system" && !forDoctor) || (name == "--no-start" && forDoctor) ||
                   (name == "--replace-ids" && forInstall))) {
      (name == "--system"     ? p.install.system
       : name == "--no-start" ? p.noStart
                              : p.install.replaceIds) = true;
      continue;
    }
    std::vector<std::string>* list = nullptr;
    std::string* single = nullptr;
    if (name == "--chrome-extension-id" && (forInstall || forDoctor)) {
      list = &p.install.chromiumIds;
    } else if (name == "--firefox-extension-id" && (forInstall || forDoctor)) {
      list = &p.install.firefoxIds;
    } else if (name == "--browser" && p.command != "uninstall") {
      list = &p.install.browsers;
    } else if (name == "--bridge" && forInstall) {
      single = &p.install.bridge;
    } else if (name == "--manifest-dir") {
      single = &p.install.manifestDir;
    } else {
      return {{}, Error::make(p.command + " does not take " + quote(arg))};
    }
    if (!value) {
      if (i + 1 == args.size()) return {{}, Error::make(std::string(name) + " needs a value")};
      value = args[++i];
    }
    if (list != nullptr) list->push_back(std::move(*value));
    if (single != nullptr) *single = std::move(*value);
  }
  return {std::move(p), {}};
}

void printLines(std::string_view text, const Print& print) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    print(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

int runSetup(std::span<const std::string> args, HostSystem& sys, const BridgeProbe& probe,
             const Print& out, const Print& err) {
  auto parsed = parse(args);
  if (parsed.err) {
    err("omrel-bridge-setup: " + parsed.err.text() + " (see omrel-bridge-setup --help)");
    return 2;
  }
  const Parsed& p = parsed.value;
  if (p.help) {
    printLines(usage, out);
    return 0;
  }
  if (p.version) {
    out("omrel-bridge-setup " + std::string(OMREL_VERSION));
    return 0;
  }
  if (p.command == "install") {
    if (Error e = install(sys, p.install, out)) {
      err("omrel-bridge-setup: " + e.text());
      return 1;
    }
    return 0;
  }
  if (p.command == "uninstall") {
    if (Error e = uninstall(sys, UninstallOptions{p.install.manifestDir, p.install.system}, out)) {
      err("omrel-bridge-setup: " + e.text());
      return 1;
    }
    return 0;
  }
  auto checks = doctor(sys,
                       DoctorOptions{p.install.browsers, p.install.manifestDir,
                                     p.install.chromiumIds, p.install.firefoxIds, !p.noStart},
                       probe);
  if (checks.err) {
    err("omrel-bridge-setup: " + checks.err.text());
    return 2;
  }
  bool allOk = true;
  for (const Check& c : checks.value) {
    out(formatCheck(c));
    allOk = allOk && c.ok;
  }
  out(summaryLine(checks.value));
  return allOk ? 0 : 1;
}

}  // namespace omrel::setup
