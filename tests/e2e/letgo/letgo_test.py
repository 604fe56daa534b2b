#!/usr/bin/python3
"""Every report reaches the daemon, however the extension lets go.

The test plays the extension for the real omrel-bridge: it sends the hello,
answers the first K deliveries with "applied" reports and then lets go of
the bridge at once, in one of four ways:

  input-closed      closes the bridge's input right after the K-th report
  input-mid-frame   writes the first bytes of one more frame after the
                    K-th report, then closes the input
  interrupt         sends the bridge SIGINT as soon as the daemon has the
                    K-th report
  output-closed     closes the bridge's output as soon as the daemon has the
                    K-th report; the bridge finds out when it writes the
                    next delivery

(An interrupt or a failed output stops the relaying at once: a report still
in the bridge's input then is not read, so those two ways wait until the
reports are through and test how the connection ends.)

against each of three daemons, each run on a fresh daemon holding K + 10
bundles and delivering them at once (for output-closed one every 20 ms):

  python  examples/daemon/daemon.py on /usr/bin/python3 and python3-websockets
  node    examples/daemon/node/daemon.js on the npm package ws
  devd    omrel-devd

A run passes when the bridge exits with status 0 and the daemon logged all
K reports before it logged the end of the connection. Runs go in parallel
(--jobs). With --table the test prints, per daemon and way, the runs that
lost reports, the reports lost, and the time from the input closing (or the
interrupt) to the bridge's exit, median and maximum, and exits 0 whatever
was lost: for measuring a build.

Usage: letgo_test.py --bridge PATH --devd PATH [--node NODE --node-modules DIR]
                     [--runs 30] [--reports 3] [--jobs N] [--table]
--node-modules DIR: a folder holding node_modules with the package ws.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(ROOT, "tests", "lib"))
import testscript  # noqa: E402
from testscript import Failure, read_exact  # noqa: E402
PY_DAEMON = os.path.join(ROOT, "examples", "daemon", "daemon.py")
NODE_DAEMON = os.path.join(ROOT, "examples", "daemon", "node", "daemon.js")
WAYS = ["input-closed", "input-mid-frame", "interrupt", "output-closed"]
# Seconds between deliveries: none, so that the daemon is still sending when
# the bridge lets go; for output-closed a little, so that the delivery the
# bridge fails to write comes after the output has closed.
INTERVAL = {"output-closed": "0.02"}
# Bundles beyond the K answered: for output-closed, enough that one is still
# to come when the output closes.
EXTRA = 10
TIMEOUT = 30  # bound on every wait, generous for a loaded machine


class Lines(testscript.Lines):
    def until(self, pattern, seen):
        """Collects lines into seen up to the first that matches pattern."""
        return self.collect(pattern, seen, TIMEOUT,
                            lambda: "no line matching %r within %d s; saw %r" % (pattern, TIMEOUT, seen),
                            lambda: "output ended before a line matching %r; saw %r" % (pattern, seen))


# The daemon's line for each report it has read.
REPORT = {
    "python": r"^applied b\d+: ",
    "node": r"^applied b\d+: ",
    "devd": r"browser\.session\.applied",
}


def frame(obj):
    data = json.dumps(obj, separators=(",", ":")).encode()
    return struct.pack("<I", len(data)) + data


def read_frame(fd):
    (n,) = struct.unpack("<I", read_exact(fd, 4))
    return json.loads(read_exact(fd, n))


def daemon_command(args, kind, way, folder):
    interval = INTERVAL.get(way, "0")
    if kind == "python":
        return ["/usr/bin/python3", PY_DAEMON, "--listen", "127.0.0.1:0", "--interval", interval, folder], {}
    if kind == "node":
        env = {"NODE_PATH": os.path.join(args.node_modules, "node_modules")}
        return [args.node, NODE_DAEMON, "--listen", "127.0.0.1:0", "--interval", interval, folder], env
    return [args.devd, "--listen", "127.0.0.1:0", "--interval", interval, "--bundles", folder], {}


def one_run(args, kind, way):
    """Returns (reports lost, seconds from letting go to the bridge's exit)."""
    work = tempfile.mkdtemp(prefix="omrel-letgo-")
    procs = []
    try:
        bundles = os.path.join(work, "bundles")
        os.mkdir(bundles)
        ids = ["b%02d" % i for i in range(args.reports + EXTRA)]
        for h in ids:
            with open(os.path.join(bundles, h + ".json"), "w") as f:
                json.dump({"handover_id": h, "items": [1]}, f)
        cmd, extra = daemon_command(args, kind, way, bundles)
        daemon = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, env=dict(os.environ, **extra))
        procs.append(daemon)
        dlines, dseen = Lines(daemon.stdout), []
        address = dlines.until(r"listening on ws://(\S+?)/ws/control", dseen).group(1)

        config = os.path.join(work, "config")
        os.makedirs(os.path.join(config, "omrel"))
        with open(os.path.join(config, "omrel", "bridge.json"), "w") as f:
            json.dump({"daemon": address}, f)
        bridge = subprocess.Popen([args.bridge], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE,
                                  env=dict(os.environ, XDG_CONFIG_HOME=config))
        procs.append(bridge)
        blog = Lines(bridge.stderr)
        out = bridge.stdout.fileno()
        bridge.stdin.write(frame({"type": "hello", "browser": "chrome",
                                  "extension_version": "1.0.0", "user_agent": "letgo"}))
        bridge.stdin.flush()
        status = read_frame(out)
        if status != {"connected": True, "type": "status"}:
            raise Failure("first frame %r" % status)
        for _ in range(args.reports):
            deliver = read_frame(out)
            report = frame({"type": "applied", "handover_id": deliver["handover_id"], "applied": 1})
            bridge.stdin.write(report)
            bridge.stdin.flush()

        start = time.monotonic()
        if way == "input-closed":
            bridge.stdin.close()
        elif way == "input-mid-frame":
            bridge.stdin.write(frame({"type": "applied", "handover_id": "x", "applied": 1})[:7])
            bridge.stdin.close()
        else:
            while sum(1 for l in dseen if re.search(REPORT[kind], l)) < args.reports:
                dlines.until(REPORT[kind], dseen)
            if way == "interrupt":
                bridge.send_signal(signal.SIGINT)
            else:
                bridge.stdout.close()
        try:
            code = bridge.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failure("the bridge did not exit within %d s" % TIMEOUT)
        took = time.monotonic() - start
        if code != 0:
            raise Failure("the bridge exited with status %d" % code)

        # The daemon's account of the connection: each report, then its end.
        dlines.until(r"bridge \S+ disconnected", dseen)
        got = sum(1 for l in dseen if re.search(REPORT[kind], l))
        return args.reports - got, took
    finally:
        testscript.stop_all(procs)
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bridge", required=True)
    ap.add_argument("--devd", required=True)
    ap.add_argument("--node")
    ap.add_argument("--node-modules")
    ap.add_argument("--runs", type=int, default=30)
    ap.add_argument("--reports", type=int, default=3)
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--table", action="store_true")
    args = ap.parse_args()
    kinds = ["python", "devd"] + (["node"] if args.node and args.node_modules else [])

    jobs = [(k, w) for k in kinds for w in WAYS for _ in range(args.runs)]
    results = {}
    failures = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = {pool.submit(one_run, args, k, w): (k, w) for k, w in jobs}
        for fut in concurrent.futures.as_completed(futures):
            k, w = futures[fut]
            try:
                results.setdefault((k, w), []).append(fut.result())
            except Exception as e:  # noqa: BLE001 (a run that broke counts as failed)
                failures.append("%s, %s: %s" % (k, w, e))

    print("%-7s %-16s %5s %10s %8s %12s %9s" % ("daemon", "way", "runs", "runs lost", "lost",
                                                 "exit median", "exit max"))
    lossy = False
    for k in kinds:
        for w in WAYS:
            rs = results.get((k, w), [])
            lost_runs = sum(1 for lost, _ in rs if lost)
            lost = sum(lost for lost, _ in rs)
            lossy = lossy or lost_runs > 0
            times = [t for _, t in rs]
            shown = ("%10.3f s %7.3f s" % (statistics.median(times), max(times))) if times else ""
            print("%-7s %-16s %5d %10d %8d %s" % (k, w, len(rs), lost_runs, lost, shown))
    for f in failures:
        print("FAILED", f)
    if args.table:
        return 0
    if failures or lossy:
        print("letgo: reports were lost or runs failed")
        return 1
    print("letgo: every report of every run reached the daemon")
    return 0


if __name__ == "__main__":
    sys.exit(main())
