#!/usr/bin/python3
"""The real-browser test in Debian's Chromium, headless (browser_test.py says
what it checks): the sample extension through omrel-try, then the fixture
that sends malformed reports.

With --system-manifest BRIDGE no host is registered: the browser must find
the system-wide manifest (a package installed it) naming the installed
BRIDGE, whose start is seen at the daemon and whose end as the daemon's
connection closing and no BRIDGE process left in the browser's session.

Usage: chromium_test.py BUILD_DIR [--chromium PATH] [--bundles N] [--system-manifest BRIDGE]
"""

import argparse

from browser_test import check_bad, check_sample, log, run_script
# The browser benchmark (bench/browser) takes these from here.
from omrel_try import Failure, find_chromium, stop  # noqa: F401

# Fixed by the "key" in the sample's manifest.json.
EXTENSION_ID = "kjpbaipcncmgjccndcheeghgnigjhmei"
ORIGIN = "chrome-extension://%s/" % EXTENSION_ID


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--chromium")
    ap.add_argument("--bundles", type=int, default=5)
    ap.add_argument("--system-manifest", metavar="BRIDGE")
    args = ap.parse_args()
    check_sample("chromium", args.build_dir, lambda t: [ORIGIN], browser=args.chromium, bundles=args.bundles,
                 installed_host=args.system_manifest)
    if not args.system_manifest:
        check_bad("chromium", args.build_dir, browser=args.chromium)
    log("PASS")
    return 0


if __name__ == "__main__":
    run_script(main)
