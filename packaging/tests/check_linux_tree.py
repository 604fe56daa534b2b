#!/usr/bin/python3
"""Checks an installed (or unpacked) Linux package tree under ROOT.

Usage: check_linux_tree.py ROOT CHROME_IDS FIREFOX_IDS   (ids comma-separated)

The executables in usr/lib/omrel-bridge/, the omrel-bridge-setup symlink in
usr/bin/, and each system-wide host manifest: mode 0644, valid JSON, named
com.omrel.bridge, type stdio, "path" the absolute path of the installed
bridge, and exactly the given ids (Chromium-family origins with their
trailing slash).
"""

import json
import os
import sys

BRIDGE = "/usr/lib/omrel-bridge/omrel-bridge"
CHROMIUM_DIRS = [
    "etc/opt/chrome/native-messaging-hosts",
    "etc/chromium/native-messaging-hosts",
    "etc/opt/edge/native-messaging-hosts",
    "etc/opt/brave/native-messaging-hosts",
    "etc/opt/vivaldi/native-messaging-hosts",
]
FIREFOX_DIR = "usr/lib/mozilla/native-messaging-hosts"


def main():
    root, chrome, firefox = sys.argv[1], sys.argv[2], sys.argv[3]
    chrome_ids = [i for i in chrome.split(",") if i]
    firefox_ids = [i for i in firefox.split(",") if i]
    faults = []

    for exe in ("omrel-bridge", "omrel-bridge-setup"):
        p = os.path.join(root, "usr/lib/omrel-bridge", exe)
        if not (os.path.isfile(p) and os.access(p, os.X_OK)):
            faults.append("%s is not an executable file" % p)
    link = os.path.join(root, "usr/bin/omrel-bridge-setup")
    if not os.path.islink(link) or os.readlink(link) != "../lib/omrel-bridge/omrel-bridge-setup":
        faults.append("%s is not the symlink to ../lib/omrel-bridge/omrel-bridge-setup" % link)

    manifests = [(os.path.join(root, d, "com.omrel.bridge.json"), "allowed_origins",
                  ["chrome-extension://%s/" % i for i in chrome_ids]) for d in CHROMIUM_DIRS]
    manifests.append((os.path.join(root, FIREFOX_DIR, "com.omrel.bridge.json"), "allowed_extensions", firefox_ids))
    for path, field, ids in manifests:
        try:
            with open(path, encoding="utf-8") as f:
                m = json.load(f)
        except (OSError, ValueError) as e:
            faults.append("%s: %s" % (path, e))
            continue
        mode = os.stat(path).st_mode & 0o7777
        if mode != 0o644:
            faults.append("%s is mode %o, not 644" % (path, mode))
        want = {"name": "com.omrel.bridge", "type": "stdio", "path": BRIDGE, field: ids}
        for k, v in want.items():
            if m.get(k) != v:
                faults.append("%s: %r is %r, expected %r" % (path, k, m.get(k), v))
        if not m.get("description"):
            faults.append("%s has no description" % path)
        other = "allowed_extensions" if field == "allowed_origins" else "allowed_origins"
        if other in m:
            faults.append("%s has %r" % (path, other))
    if not os.path.isfile(os.path.join(root, BRIDGE.lstrip("/"))):
        faults.append("the manifests' path %s is not installed" % BRIDGE)

    for f in faults:
        print("linux-tree: " + f, file=sys.stderr)
    if faults:
        return 1
    print("linux-tree: executables, symlink and %d valid manifests naming %s" % (len(manifests), BRIDGE))
    return 0


if __name__ == "__main__":
    sys.exit(main())
