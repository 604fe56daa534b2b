#!/usr/bin/python3
"""Letting go of the port in a real browser (Debian's Chromium and Firefox
ESR, headless, through omrel-try): the fixture letgo-extension/ takes K
bundles from omrel-devd, posts the K reports one after the other and lets go
of the port a few milliseconds later. Every report that reaches the bridge
must reach the daemon, and the bridge must end with status 0, in every run.
A report the browser drops before it reaches the bridge (seen by the tap in
front of the bridge) is counted and shown, as the engine's, but does not
fail the run: Firefox drops a message still queued for the host when the
port is let go, and under load 5 ms is not always enough for it to go out.

With --measure the test also runs the fixture letting go in the same task as
its last postMessage, and prints, per engine, how many of the reports reached
the bridge and the daemon (what the engine does with messages posted right
before an immediate port.disconnect()); those runs do not fail the test.

Runs go in parallel (--jobs), each with its own profile, daemon and bridge.

Usage: letgo_test.py BUILD_DIR [--engine chromium|firefox|both] [--runs 20]
                     [--reports 3] [--delay-ms 5] [--jobs 4] [--measure N]
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "omrel-try"))
from browser_test import run_script  # noqa: E402
from omrel_try import ANSWER_TIMEOUT, EXIT_TIMEOUT, Failure, Trial, exited  # noqa: E402

FIXTURE = os.path.join(HERE, "letgo-extension")


class LetGoTrial(Trial):
    """A trial whose extension lets go by itself: it waits for the bridge to
    end instead of for an answer to every bundle."""

    def wait_answered(self):
        self.events.wait("the bridge to end once the extension let go", ANSWER_TIMEOUT,
                         lambda s, l: self.exit_status is not None)
        self.events.wait("the daemon to see the bridge's connection end", EXIT_TIMEOUT,
                         lambda s, l: self.disconnects)

    def wait_ended(self, b, bridge):
        if not exited(b, EXIT_TIMEOUT):
            raise Failure("the browser did not end within %d s of being closed" % EXIT_TIMEOUT)
        self.events.wait("the end of the browser's output", EXIT_TIMEOUT, lambda s, l: "browser" in self.ended)


def fixture_copy(reports, delay_ms):
    """A copy of the fixture with its constants set."""
    d = tempfile.mkdtemp(prefix="omrel-letgo-ext-")
    shutil.copy(os.path.join(FIXTURE, "manifest.json"), d)
    with open(os.path.join(FIXTURE, "background.js")) as f:
        js = f.read()
    js = re.sub(r"const REPORTS = \d+;", "const REPORTS = %d;" % reports, js)
    js = re.sub(r"const DISCONNECT_AFTER_MS = \d+;", "const DISCONNECT_AFTER_MS = %d;" % delay_ms, js)
    with open(os.path.join(d, "background.js"), "w") as f:
        f.write(js)
    return d


def one_run(engine, build, reports, delay_ms):
    """(passed, reports that reached the bridge, reports the daemon got, causes)"""
    ext = fixture_copy(reports, delay_ms)
    try:
        t = LetGoTrial(engine, ext, build, count=reports, quiet=True, keep=False)
        t.run()
        to_bridge = sum(1 for d, text in t.frames if d == "in" and text and '"applied"' in text)
        to_daemon = sum(t.reports.values())
        # Faults other than the reports the browser never passed on.
        causes = [c for c in t.causes if not re.match(r"the daemon received no report for |"
                                                      r"\d+ bundles were without a report ", c)]
        if to_daemon < to_bridge:
            causes.append("%d of the %d reports the bridge got did not reach the daemon"
                          % (to_bridge - to_daemon, to_bridge))
        return not causes, to_bridge, to_daemon, causes
    finally:
        shutil.rmtree(ext, ignore_errors=True)


def run_many(engine, build, runs, reports, delay_ms, jobs):
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        return list(pool.map(lambda _: one_run(engine, build, reports, delay_ms), range(runs)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--engine", choices=["chromium", "firefox", "both"], default="both")
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--reports", type=int, default=3)
    ap.add_argument("--delay-ms", type=int, default=5)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--measure", type=int, default=0, metavar="N",
                    help="also N runs letting go in the same task as the last report")
    args = ap.parse_args()
    engines = ["chromium", "firefox"] if args.engine == "both" else [args.engine]
    failed = []
    for engine in engines:
        results = run_many(engine, args.build_dir, args.runs, args.reports, args.delay_ms, args.jobs)
        bad = [r for r in results if not r[0]]
        lost = sum(r[1] - r[2] for r in results)
        dropped = [r for r in results if r[1] < args.reports]
        print("letgo: %s, disconnect %d ms after %d reports: %d runs, %d failed, %d reports lost by "
              "the bridge; the browser passed on fewer than %d in %d runs (%d reports)"
              % (engine, args.delay_ms, args.reports, len(results), len(bad), lost, args.reports,
                 len(dropped), sum(args.reports - r[1] for r in dropped)), flush=True)
        for r in bad:
            failed.append("%s: %d reports reached the bridge, %d the daemon: %s"
                          % (engine, r[1], r[2], "; ".join(r[3])))
        if args.measure:
            results = run_many(engine, args.build_dir, args.measure, args.reports, 0, args.jobs)
            at_bridge = [r[1] for r in results]
            at_daemon = [r[2] for r in results]
            print("letgo: %s, disconnect in the same task as %d reports: %d runs; reports at the bridge "
                  "per run %s, at the daemon %s" % (engine, args.reports, len(results), at_bridge, at_daemon),
                  flush=True)
    for f in failed:
        print("FAILED " + f)
    if failed:
        print("letgo: FAIL")
        return 1
    print("letgo: PASS")
    return 0


if __name__ == "__main__":
    run_script(main, say=lambda msg: print("letgo: " + msg))
