#!/usr/bin/python3
"""The real-browser test in Debian's Firefox ESR, headless (browser_test.py
says what it checks): the sample extension through omrel-try, loaded as a
temporary add-on over WebDriver BiDi with the host registered in a
temporary HOME, then the fixture that sends malformed reports.

Usage: firefox_test.py BUILD_DIR [--firefox PATH] [--bundles N]
"""

import argparse
import os

from browser_test import check_bad, check_sample, log, run_script
# The browser benchmark (bench/browser) takes these from here.
from omrel_try import Bidi, Failure, find_firefox, user_js  # noqa: F401

# browser_specific_settings.gecko.id in the sample's manifest.json.
EXTENSION_ID = "sample@omrel-bridge.example"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--firefox")
    ap.add_argument("--bundles", type=int, default=5)
    args = ap.parse_args()
    # Firefox passes the manifest's path and the extension's id.
    manifest = lambda t: [os.path.join(t.tmp, "home", ".mozilla", "native-messaging-hosts", "com.omrel.bridge.json"),
                          EXTENSION_ID]
    check_sample("firefox", args.build_dir, manifest, browser=args.firefox, bundles=args.bundles)
    check_bad("firefox", args.build_dir, browser=args.firefox)
    log("PASS")
    return 0


if __name__ == "__main__":
    run_script(main)
