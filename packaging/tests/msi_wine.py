#!/usr/bin/python3
"""The Windows installer under Wine: install, registration, a session with
the installed bridge, upgrade, the per-machine form and removal.

Usage: msi_wine.py --msi FILE --old-msi FILE --release BUILD_DIR

--old-msi is the same package with a lower version. WINEPREFIX must name a
prepared prefix with a running wineserver (packaging/tests/msi-wine does
both). Each phase checks what the installer wrote against what it should
have written, and removal against nothing left:

  0. an invalid id given as a property fails the installation, which leaves
     nothing;
  1. per user, with extension ids given as properties: the files in
     %LOCALAPPDATA%\\Programs\\omrel-bridge, one HKCU key per registry
     location, each pointing at a valid manifest whose "path" is the installed
     bridge and whose allowed ids are the ones given (origins with their
     trailing slash), one Apps & Features entry; then the installed bridge
     through a whole session against omrel-devd (relay_check.py);
  2. removal: no file, no key, no entry;
  3. upgrade: the lower version, then this one over it: one entry, of this
     version, the build's default ids; removal;
  4. per machine (ALLUSERS=1): Program Files and HKLM, nothing in HKCU;
     removal;
  5. maintenance: the lower version with ids given, then this one over it
     with an invalid id: it fails with the installer's message naming the id
     (in the log), and the lower version stays installed with its ids; this
     one over it without ids keeps them; repair (REINSTALLMODE=amus, what
     /fa does) after the manifest was
     deleted, and reinstall, keep them; a rebuild of the same version
     replaces the installed one (one entry) and keeps them; removal takes
     away the Programs folder it made, and leaves one that was there before;
  6. the package itself: the ids are Secure properties, the File table holds
     the executables' versions, the custom action's program is built for
     the GUI subsystem (no console window), and Apps & Features gets the
     install location, the help link, the size and the product icon;
  7. with --zip: the ZIP's omrel-bridge-setup install and uninstall leave
     the user's registry as it was (no empty key it made is left).

What only Windows shows (Wine does not): the console window itself, the
icon in Settings, the size Windows computes (EstimatedSize is 0 under Wine;
the Size value is ARPSIZE), a non-administrator's per-machine installation
keeping Secure properties, and the rollback of the older product's removal
when a step after it fails (the id check runs before anything is removed).
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "lib"))
from testscript import Failure, run_main  # noqa: E402

# Every registry location the installer writes, and which manifest it names.
KEYS = [
    ("Software\\Google\\Chrome\\NativeMessagingHosts\\com.omrel.bridge", "chromium"),
    ("Software\\Chromium\\NativeMessagingHosts\\com.omrel.bridge", "chromium"),
    ("Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.omrel.bridge", "chromium"),
    ("Software\\Opera Software\\NativeMessagingHosts\\com.omrel.bridge", "chromium"),
    ("Software\\Mozilla\\NativeMessagingHosts\\com.omrel.bridge", "firefox"),
]
UNINSTALL = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"
INSTALLED_FILES = ["omrel-bridge.exe", "omrel-bridge-setup.exe", "com.omrel.bridge.json",
                   "com.omrel.bridge.firefox.json", "README.md", "LICENSE"]
TEST_CHROME_IDS = ["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "ponmlkjihgfedcbaponmlkjihgfedcba"]
TEST_FIREFOX_IDS = ["msi-test@omrel-bridge.example"]


def log(msg):
    print("msi-test: " + msg, flush=True)


def wine(*args, check=True):
    r = subprocess.run(["wine"] + list(args), stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    out = r.stdout.decode("utf-8", "replace").replace("\r", "")
    if check and r.returncode != 0:
        raise Failure("wine %s: exit status %d\n%s%s" % (" ".join(args), r.returncode, out,
                                                          r.stderr.decode("utf-8", "replace")))
    return r.returncode, out


def msiexec(*args):
    log("msiexec " + " ".join(args))
    wine("msiexec", *args, "/qn")


def unix_path(win):
    r = subprocess.run(["winepath", "-u", win], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise Failure("winepath -u %s failed" % win)
    return r.stdout.strip()


def reg_default(hive, key):
    """The default value of hive\\key (64-bit view), or None when the key is absent."""
    rc, out = wine("reg", "query", hive + "\\" + key, "/ve", "/reg:64", check=False)
    if rc != 0:
        return None
    m = re.search(r"\(Default\)\s+REG_SZ\s+(.*)", out)
    return m.group(1).strip() if m else ""


def reg_exists(hive, key):
    rc, _ = wine("reg", "query", hive + "\\" + key, "/reg:64", check=False)
    return rc == 0


def arp_entries():
    """(key, version) of each Apps & Features entry named omrel-bridge, per user and per machine."""
    found = []
    for hive in ("HKCU", "HKLM"):
        rc, out = wine("reg", "query", hive + "\\" + UNINSTALL, "/s", "/reg:64", check=False)
        if rc != 0:
            continue
        for block in out.split("\n\n"):
            lines = block.strip().splitlines()
            if not lines or not re.search(r"DisplayName\s+REG_SZ\s+omrel-bridge$", block, re.M):
                continue
            m = re.search(r"DisplayVersion\s+REG_SZ\s+(\S+)", block)
            found.append((lines[0].strip(), m.group(1) if m else "?"))
    return found


def check_manifest(path_win, kind, bridge_unix, ids):
    path = unix_path(path_win)
    try:
        with open(path, encoding="utf-8") as f:
            m = json.load(f)
    except (OSError, ValueError) as e:
        raise Failure("%s is not a readable JSON manifest: %s" % (path_win, e))
    for field, want in (("name", "com.omrel.bridge"), ("type", "stdio")):
        if m.get(field) != want:
            raise Failure("%s: %r is %r, not %r" % (path_win, field, m.get(field), want))
    if not m.get("description"):
        raise Failure("%s has no description" % path_win)
    target = m.get("path", "")
    if not re.match(r"^[A-Za-z]:\\", target):
        # A relative path is taken from the manifest's folder.
        target = os.path.join(os.path.dirname(path_win), target)
    if os.path.realpath(unix_path(target)) != os.path.realpath(bridge_unix):
        raise Failure("%s: \"path\" %r is not the installed bridge %s" % (path_win, m.get("path"), bridge_unix))
    if kind == "chromium":
        want = ["chrome-extension://%s/" % i for i in ids]
        if m.get("allowed_origins") != want or "allowed_extensions" in m:
            raise Failure("%s: allowed_origins %r, expected %r" % (path_win, m.get("allowed_origins"), want))
    else:
        if m.get("allowed_extensions") != ids or "allowed_origins" in m:
            raise Failure("%s: allowed_extensions %r, expected %r" % (path_win, m.get("allowed_extensions"), ids))


def check_installed(hive, install_win, chrome_ids, firefox_ids, version):
    install = unix_path(install_win)
    for name in INSTALLED_FILES:
        if not os.path.isfile(os.path.join(install, name)):
            raise Failure("%s is not installed in %s" % (name, install_win))
    bridge = os.path.join(install, "omrel-bridge.exe")
    for key, kind in KEYS:
        value = reg_default(hive, key)
        if value is None:
            raise Failure("%s\\%s was not written" % (hive, key))
        want = install_win + ("com.omrel.bridge.json" if kind == "chromium" else "com.omrel.bridge.firefox.json")
        if value.lower() != want.lower():
            raise Failure("%s\\%s is %r, expected %r" % (hive, key, value, want))
        check_manifest(value, kind, bridge, chrome_ids if kind == "chromium" else firefox_ids)
    other = "HKLM" if hive == "HKCU" else "HKCU"
    for key, _ in KEYS:
        if reg_exists(other, key):
            raise Failure("%s\\%s was written as well" % (other, key))
    entries = arp_entries()
    if [v for _, v in entries] != [version]:
        raise Failure("Apps & Features entries %r, expected one of version %s" % (entries, version))
    log("installed in %s: %d files, %d %s keys, valid manifests, one Apps & Features entry (%s)"
        % (install_win, len(INSTALLED_FILES), len(KEYS), hive, version))
    return bridge


def check_removed(install_win):
    install = unix_path(install_win)
    if os.path.exists(install):
        raise Failure("%s is left after removal: %s" % (install_win, os.listdir(install)))
    for hive in ("HKCU", "HKLM"):
        for key, _ in KEYS:
            if reg_exists(hive, key):
                raise Failure("%s\\%s is left after removal" % (hive, key))
    if arp_entries():
        raise Failure("Apps & Features entries left after removal: %r" % arp_entries())
    log("removed: no file, no key, no Apps & Features entry")


def msiexec_fails(*args):
    """Runs a msiexec that must fail; returns its log's text."""
    with tempfile.TemporaryDirectory(prefix="omrel-msi-log-") as d:
        log_unix = os.path.join(d, "msi.log")
        log("msiexec " + " ".join(args) + " (must fail)")
        rc, _ = wine("msiexec", *args, "/qn", "/l*v", "Z:" + log_unix.replace("/", "\\"), check=False)
        if rc == 0:
            raise Failure("msiexec %s succeeded" % " ".join(args))
        with open(log_unix, "rb") as f:
            raw = f.read()
    return raw.decode("utf-16") if raw[:2] in (b"\xff\xfe", b"\xfe\xff") else raw.decode("utf-8", "replace")


def arp_values(version):
    """The values of the one Apps & Features entry of this version."""
    for hive in ("HKCU", "HKLM"):
        rc, out = wine("reg", "query", hive + "\\" + UNINSTALL, "/s", "/reg:64", check=False)
        for block in out.split("\n\n") if rc == 0 else []:
            if re.search(r"DisplayName\s+REG_SZ\s+omrel-bridge$", block, re.M) and \
                    re.search(r"DisplayVersion\s+REG_SZ\s+%s$" % re.escape(version), block, re.M):
                return dict((m.group(1), m.group(3).strip()) for m in
                            re.finditer(r"^[ \t]+(\w+)[ \t]+(REG_\w+)[ \t]*(.*)$", block, re.M))
    raise Failure("no Apps & Features entry of version %s" % version)


def check_package(msi, version):
    """What the package holds for maintenance and for Apps & Features."""
    props = subprocess.run(["msiinfo", "export", msi, "Property"], capture_output=True, text=True,
                           check=True).stdout
    secure = re.search(r"^SecureCustomProperties\t(.*?)\r?$", props, re.M).group(1).split(";")
    for p in ("CHROME_EXTENSION_IDS", "FIREFOX_EXTENSION_IDS"):
        if p not in secure:
            raise Failure("%s is not a Secure property (%s)" % (p, secure))
    files = subprocess.run(["msiinfo", "export", msi, "File"], capture_output=True, text=True,
                           check=True).stdout
    for f in ("BridgeExe", "SetupExe"):
        if not re.search(r"^%s\t[^\t]*\t[^\t]*\t\d+\t%s\.0\t" % (f, re.escape(version)), files, re.M):
            raise Failure("the File table has no version %s.0 for %s" % (version, f))
    with tempfile.TemporaryDirectory(prefix="omrel-msi-binary-") as d:
        exe = os.path.join(d, "writer.exe")
        with open(exe, "wb") as f:
            f.write(subprocess.run(["msiinfo", "extract", msi, "Binary.ManifestWriter"], capture_output=True,
                                   check=True).stdout)
        pe = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", exe], capture_output=True, text=True).stdout
        if not re.search(r"^Subsystem\s+00000002", pe, re.M):
            raise Failure("the manifest writer is not a GUI-subsystem program: a console window would open")
    log("package: Secure id properties, file versions %s.0, a custom action without a console" % version)


def check_arp(version, install_win):
    values = arp_values(version)
    want = {"InstallLocation": install_win, "HelpLink": HOMEPAGE, "URLInfoAbout": HOMEPAGE}
    for k, v in want.items():
        if values.get(k, "").lower() != v.lower():
            raise Failure("Apps & Features %s is %r, not %r" % (k, values.get(k), v))
    if not values.get("Size", "0").isdigit() or int(values["Size"]) < 1000:
        raise Failure("Apps & Features has no size: %r" % values.get("Size"))
    rc, out = wine("reg", "query", "HKCU\\Software\\Microsoft\\Installer\\Products", "/s", check=False)
    m = re.search(r"ProductIcon\s+REG_SZ\s+(.*)", out)
    if not m or not os.path.isfile(unix_path(m.group(1).strip())):
        raise Failure("no product icon was published")
    log("Apps & Features: install location, help link, size %s KiB, product icon" % values["Size"])


def registry_keys(hive):
    rc, out = wine("reg", "query", hive + "\\Software", "/s", check=False)
    return sorted(l.strip() for l in out.splitlines() if l.startswith("HKEY_")) if rc == 0 else []


def check_zip_setup(zip_path):
    import zipfile
    with tempfile.TemporaryDirectory(prefix="omrel-zip-") as d:
        with zipfile.ZipFile(zip_path) as z:
            z.extractall(d)
        top = [n for n in os.listdir(d)][0]
        setup = os.path.join(d, top, "omrel-bridge-setup.exe")
        before = registry_keys("HKCU")
        rc, out = wine(setup, "install", "--chrome-extension-id", TEST_CHROME_IDS[0],
                       "--firefox-extension-id", TEST_FIREFOX_IDS[0], check=False)
        if rc != 0:
            raise Failure("the ZIP's omrel-bridge-setup install failed:\n" + out)
        made = sorted(set(registry_keys("HKCU")) - set(before))
        rc, out = wine(setup, "uninstall", check=False)
        if rc != 0:
            raise Failure("the ZIP's omrel-bridge-setup uninstall failed:\n" + out)
        left = sorted(set(registry_keys("HKCU")) - set(before))
        if left:
            raise Failure("omrel-bridge-setup uninstall left %d keys: %s" % (len(left), left))
    log("the ZIP's omrel-bridge-setup: install made %d keys, uninstall left none" % len(made))


def version_of(msi):
    out = subprocess.run(["msiinfo", "export", msi, "Property"], capture_output=True, text=True, check=True).stdout
    return re.search(r"^ProductVersion\t(\S+)", out, re.M).group(1)


HOMEPAGE = ""


def main():
    global HOMEPAGE
    ap = argparse.ArgumentParser()
    ap.add_argument("--msi", required=True)
    ap.add_argument("--old-msi", required=True)
    ap.add_argument("--rebuilt-msi", required=True, help="the same version built again (another product code)")
    ap.add_argument("--zip", help="the ZIP, whose set-up tool is run too")
    ap.add_argument("--release", required=True)
    args = ap.parse_args()
    msi, old_msi = os.path.abspath(args.msi), os.path.abspath(args.old_msi)
    version, old_version = version_of(msi), version_of(old_msi)
    env_ids = {}
    with open(os.path.join(args.release, "packaging", "package.env")) as f:
        for line in f:
            m = re.match(r"^(\w+)='(.*)'$", line.strip())
            if m:
                env_ids[m.group(1)] = [i for i in m.group(2).split(",") if i]
                if m.group(1) == "OMREL_HOMEPAGE":
                    HOMEPAGE = m.group(2)
    default_chrome, default_firefox = env_ids["OMREL_CHROME_EXTENSION_IDS"], env_ids["OMREL_FIREFOX_EXTENSION_IDS"]

    # The acceptance check on the package itself: a key for every location.
    registry = subprocess.run(["msiinfo", "export", msi, "Registry"], capture_output=True, text=True,
                              check=True).stdout
    for key, _ in KEYS:
        if key not in registry:
            raise Failure("the MSI's Registry table lacks " + key)

    _, out = wine("cmd", "/c", "echo", "%LOCALAPPDATA%")
    local_appdata = out.strip().splitlines()[-1].strip()
    user_dir = local_appdata + "\\Programs\\omrel-bridge\\"
    _, out = wine("cmd", "/c", "echo", "%ProgramW6432%")
    machine_dir = out.strip().splitlines()[-1].strip() + "\\omrel-bridge\\"
    if arp_entries() or os.path.exists(unix_path(user_dir)) or os.path.exists(unix_path(machine_dir)):
        raise Failure("the Wine prefix already holds an installation")

    # 0. An id that is not one fails the installation, which then leaves
    # nothing behind rather than manifests no browser accepts.
    log("msiexec /i with CHROME_EXTENSION_IDS=not-an-id (must fail)")
    rc, _ = wine("msiexec", "/i", msi, "CHROME_EXTENSION_IDS=not-an-id", "/qn", check=False)
    if rc == 0:
        raise Failure("msiexec accepted CHROME_EXTENSION_IDS=not-an-id")
    check_removed(user_dir)

    # 1. Per user, with the ids as properties.
    msiexec("/i", msi, "CHROME_EXTENSION_IDS=" + ",".join(TEST_CHROME_IDS),
            "FIREFOX_EXTENSION_IDS=" + ",".join(TEST_FIREFOX_IDS))
    bridge = check_installed("HKCU", user_dir, TEST_CHROME_IDS, TEST_FIREFOX_IDS, version)
    with tempfile.TemporaryDirectory(prefix="omrel-msi-appdata-") as appdata:
        rc = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "relay_check.py"),
                             "--devd", os.path.join(args.release, "tools", "omrel-devd", "omrel-devd"),
                             "--extsim", os.path.join(args.release, "tools", "omrel-extsim", "omrel-extsim"),
                             "--config", os.path.join(appdata, "omrel", "bridge.json"), "--",
                             os.path.join(ROOT, "cmake", "wine-run.sh"), "--appdata", appdata, bridge]).returncode
        if rc != 0:
            raise Failure("the installed bridge did not get through a session")
    log("the installed bridge answered the hello, reported connected and relayed a bundle")

    # 2. Removal.
    msiexec("/x", msi)
    check_removed(user_dir)

    # 3. Upgrade in place.
    msiexec("/i", old_msi)
    check_installed("HKCU", user_dir, default_chrome, default_firefox, old_version)
    msiexec("/i", msi)
    check_installed("HKCU", user_dir, default_chrome, default_firefox, version)
    log("upgrade from %s to %s left one entry" % (old_version, version))
    msiexec("/x", msi)
    check_removed(user_dir)

    # 4. Per machine.
    msiexec("/i", msi, "ALLUSERS=1")
    check_installed("HKLM", machine_dir, default_chrome, default_firefox, version)
    msiexec("/x", msi, "ALLUSERS=1")
    check_removed(machine_dir)

    # 5. Maintenance, with ids given once, at the first installation.
    programs = unix_path(local_appdata + "\\Programs")
    made_programs = not os.path.exists(programs)
    given = ["CHROME_EXTENSION_IDS=" + ",".join(TEST_CHROME_IDS), "FIREFOX_EXTENSION_IDS=" + ",".join(TEST_FIREFOX_IDS)]
    msiexec("/i", old_msi, *given)
    check_installed("HKCU", user_dir, TEST_CHROME_IDS, TEST_FIREFOX_IDS, old_version)
    text = msiexec_fails("/i", msi, "CHROME_EXTENSION_IDS=not-an-id")
    if 'CHROME_EXTENSION_IDS: "not-an-id" is not a Chromium extension id' not in text:
        raise Failure("the installer's log does not show the invalid id's message")
    check_installed("HKCU", user_dir, TEST_CHROME_IDS, TEST_FIREFOX_IDS, old_version)
    log("a failed upgrade (invalid id, with the installer's message) left %s installed with its ids" % old_version)
    msiexec("/i", msi)
    check_installed("HKCU", user_dir, TEST_CHROME_IDS, TEST_FIREFOX_IDS, version)
    log("the upgrade without ids kept the ids given to %s" % old_version)
    os.remove(os.path.join(unix_path(user_dir), "com.omrel.bridge.json"))
    # Repair: what msiexec /fa does (Wine's msiexec has no /f for a package).
    msiexec("/i", msi, "REINSTALL=ALL", "REINSTALLMODE=amus")
    check_installed("HKCU", user_dir, TEST_CHROME_IDS, TEST_FIREFOX_IDS, version)
    msiexec("/i", msi, "REINSTALL=ALL", "REINSTALLMODE=vomus")
    check_installed("HKCU", user_dir, TEST_CHROME_IDS, TEST_FIREFOX_IDS, version)
    log("repair (after the manifest was deleted) and reinstall kept the ids")
    msiexec("/i", os.path.abspath(args.rebuilt_msi))
    check_installed("HKCU", user_dir, TEST_CHROME_IDS, TEST_FIREFOX_IDS, version)
    log("a rebuild of %s replaced the installed one and kept the ids" % version)
    check_arp(version, user_dir)
    msiexec("/x", os.path.abspath(args.rebuilt_msi))
    check_removed(user_dir)
    if made_programs and os.path.exists(programs):
        raise Failure("removal left the Programs folder the installation made")
    os.makedirs(programs, exist_ok=True)
    msiexec("/i", msi)
    msiexec("/x", msi)
    check_removed(user_dir)
    if not os.path.isdir(programs):
        raise Failure("removal took away a Programs folder that was there before")
    log("removal took away the Programs folder it made%s, and left one that was there before"
        % ("" if made_programs else " (none made here)"))

    # 6. The package itself.
    check_package(msi, re.sub(r"-.*", "", version))

    # 7. The ZIP's set-up tool: install and uninstall leave the user's
    # registry as it was, no empty key above the host's keys included.
    if args.zip:
        check_zip_setup(os.path.abspath(args.zip))
    log("PASS")
    return 0


if __name__ == "__main__":
    run_main(main, log)
