#!/usr/bin/python3
"""The real-browser benchmark (run through bench/browser/run).

A headless browser (Debian's Chromium, or Firefox ESR driven over WebDriver
BiDi as tests/browser does) loads the benchmark extension (extension/), which
opens one native port to each of two hosts registered in a fresh profile:

  A  the trivial host (trivial_host.cc): writes the deliver frames itself,
     the browser's own limit;
  B  the real omrel-bridge, fed by daemon/daemon.js (the npm package ws) with
     the daemon events those frames are made from.

The extension answers every deliver with "applied" at once. For each window
(bundles not yet answered: 1 and 8) and size (about 1, 64, 512 and 1000 KiB)
A and B are measured back to back in A B B A order, every round. Printed per
window and size: bundles per second of A and B and B/A (medians), the CPU
time per bundle of the browser (every process of its session but the hosts),
of the host (A) or the bridge and the daemon (B), read from /proc, and with
one in flight the round trip's p50 and p99 (pusher to extension and back).
--strace adds the bridge's system calls per bundle over the whole run.

Usage: browser_bench.py BUILD_DIR DAEMON_DIR [chromium|firefox] [--rounds N] [--seconds S]
           [--windows LIST] [--sizes KIB_LIST] [--strace] [--cpus LIST] [--keep]
"""

import argparse
import json
import os
import select
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "browser"))
from chromium_test import Failure, find_chromium, stop  # noqa: E402

EXTENSION = os.path.join(HERE, "extension")
CHROMIUM_ID = "hcbdkajgjidebeiljcfkdepkjkinclpl"  # fixed by the manifest's "key"
GECKO_ID = "bench@omrel-bridge.example"
BRIDGE_HOST, TRIVIAL_HOST = "omrel.bench.bridge", "omrel.bench.trivial"
START_TIMEOUT = 60
RUN_TIMEOUT = 120
TICKS = os.sysconf("SC_CLK_TCK")


def log(msg):
    print("browser-bench: " + msg, file=sys.stderr, flush=True)


def cpu_seconds(pid):
    """User plus system CPU time of pid (all its threads), or None once gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / TICKS


def session_pids(sid):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.getsid(int(pid)) == sid:
                found.append(int(pid))
        except OSError:
            pass
    return found


def exe_of(pid):
    try:
        return os.path.realpath("/proc/%d/exe" % pid)
    except OSError:
        return None


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build_dir)
        self.bridge = os.path.join(self.build, "omrel-bridge")
        self.host = os.path.join(self.build, "bench", "omrel_browser_host")
        self.procs = []
        self.tmp = tempfile.mkdtemp(prefix="omrel-browser-bench-")
        self.bundles = os.path.join(self.tmp, "bundles")
        os.makedirs(self.bundles)
        self.strace_out = os.path.join(self.tmp, "strace.txt")
        self.bridge_bundles = 0  # through B, the warm-up included

    # ---- setting up -------------------------------------------------------

    def start(self):
        subprocess.run([self.host, "--write-bundles", self.bundles] + [str(s) for _, s in self.args.sizes],
                       check=True)
        self.start_daemon()
        self.control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        control_path = os.path.join(self.tmp, "control.sock")
        self.control.bind(control_path)
        self.control.listen(4)
        home = os.path.join(self.tmp, "home")
        config = os.path.join(home, ".config")
        os.makedirs(os.path.join(config, "omrel"))
        with open(os.path.join(config, "omrel", "bridge.json"), "w") as f:
            json.dump({"daemon": "127.0.0.1:%d" % self.port}, f)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "MOZ_"))}
        env.update(HOME=home, XDG_CONFIG_HOME=config, OMREL_BENCH_CONTROL=control_path,
                   OMREL_BENCH_BUNDLES=self.bundles)
        if self.args.browser == "chromium":
            self.start_chromium(env)
        else:
            self.start_firefox(env, home)
        self.control.settimeout(START_TIMEOUT)
        try:
            self.hostconn, _ = self.control.accept()
        except socket.timeout:
            raise Failure("the browser did not start the trivial host within %d s" % START_TIMEOUT)
        self.hostconn.settimeout(RUN_TIMEOUT)
        self.hostlines = self.hostconn.makefile("r")
        ready = self.hostlines.readline().split()
        if len(ready) != 2 or ready[0] != "ready":
            raise Failure("the trivial host said %r" % ready)
        self.host_pid = int(ready[1])
        self.daemon_line("greeted", START_TIMEOUT)
        deadline = time.monotonic() + START_TIMEOUT
        self.bridge_pid = None
        while self.bridge_pid is None:
            for pid in session_pids(self.browser.pid):
                if exe_of(pid) == os.path.realpath(self.bridge):
                    self.bridge_pid = pid
            if time.monotonic() > deadline:
                raise Failure("no bridge process in the browser's session")
            if self.bridge_pid is None:
                time.sleep(0.1)
        log("trivial host pid %d, bridge pid %d, daemon pid %d" % (self.host_pid, self.bridge_pid,
                                                                    self.daemon.pid))

    def start_daemon(self):
        self.daemon = subprocess.Popen(["node", os.path.join(self.args.daemon_dir, "daemon.js")],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                       start_new_session=True)
        self.procs.append(("daemon", self.daemon))
        self.port = self.daemon_line("listening", 10)["port"]

    def daemon_line(self, ev, timeout):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.daemon.stdout], [], [], left)[0]:
                raise Failure("the daemon did not say %r within %d s" % (ev, timeout))
            line = self.daemon.stdout.readline()
            if not line:
                raise Failure("the daemon ended")
            got = json.loads(line)
            if got.get("ev") == "error":
                raise Failure("daemon: " + got["what"])
            if got.get("ev") == ev:
                return got

    def manifests(self, folder, allowed):
        os.makedirs(folder, exist_ok=True)
        bridge = self.bridge
        if self.args.strace:
            # The bridge under strace -c: its system calls over the whole run.
            bridge = os.path.join(self.tmp, "bridge-under-strace")
            with open(bridge, "w") as f:
                f.write("#!/bin/sh\nexec strace -f -c -o '%s' '%s' \"$@\"\n" % (self.strace_out, self.bridge))
            os.chmod(bridge, 0o755)
        for name, path in ((BRIDGE_HOST, bridge), (TRIVIAL_HOST, self.host)):
            m = {"name": name, "description": "omrel browser benchmark", "path": path, "type": "stdio"}
            m.update(allowed)
            with open(os.path.join(folder, name + ".json"), "w") as f:
                json.dump(m, f)

    def start_chromium(self, env):
        profile = os.path.join(self.tmp, "profile")
        self.manifests(os.path.join(profile, "NativeMessagingHosts"),
                       {"allowed_origins": ["chrome-extension://%s/" % CHROMIUM_ID]})
        self.browser_log = open(os.path.join(self.tmp, "browser.log"), "w")
        self.browser = subprocess.Popen(
            [find_chromium(None), "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--no-default-browser-check", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--user-data-dir=" + profile, "--load-extension=" + EXTENSION,
             "--enable-logging=stderr", "about:blank"],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.browser_log,
            start_new_session=True)
        self.procs.append(("chromium", self.browser))

    def start_firefox(self, env, home):
        from firefox_test import Bidi, find_firefox, user_js  # python3-websockets
        profile = os.path.join(self.tmp, "profile")
        os.makedirs(profile)
        with open(os.path.join(profile, "user.js"), "w") as f:
            f.write(user_js())
        self.manifests(os.path.join(home, ".mozilla", "native-messaging-hosts"),
                       {"allowed_extensions": [GECKO_ID]})
        env.update(MOZ_CRASHREPORTER_DISABLE="1", MOZ_DISABLE_NONLOCAL_CONNECTIONS="1")
        self.browser_log = open(os.path.join(self.tmp, "browser.log"), "w+")
        self.browser = subprocess.Popen(
            [find_firefox(None), "--headless", "--no-remote", "--profile", profile, "--remote-debugging-port",
             "0", "about:blank"],
            env=env, stdin=subprocess.DEVNULL, stdout=self.browser_log, stderr=subprocess.STDOUT,
            start_new_session=True)
        self.procs.append(("firefox", self.browser))
        deadline = time.monotonic() + START_TIMEOUT
        url = None
        while url is None:
            with open(self.browser_log.name) as f:
                for line in f:
                    if line.startswith("WebDriver BiDi listening on "):
                        url = line.split()[-1]
            if time.monotonic() > deadline:
                raise Failure("Firefox's remote protocol did not listen within %d s" % START_TIMEOUT)
            if url is None:
                time.sleep(0.2)
        self.bidi = Bidi(url)
        self.bidi.command("session.new", {"capabilities": {}})
        got = self.bidi.command("webExtension.install", {"extensionData": {"type": "path", "path": EXTENSION}})
        if got.get("extension") != GECKO_ID:
            raise Failure("Firefox installed the extension as %r" % got.get("extension"))

    def close(self):
        if getattr(self, "bidi", None) is not None:
            self.bidi.close()
        for name, p in reversed(self.procs):
            stop(name, p)
        if self.args.strace and os.path.exists(self.strace_out):
            report_syscalls(self.strace_out, self.bridge_bundles)
        if self.args.keep:
            log("files kept in " + self.tmp)
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)

    # ---- measuring --------------------------------------------------------

    def cpu(self):
        """CPU seconds of the browser's processes (the hosts left out), the
        host, the bridge and the daemon."""
        browser = {}
        for pid in session_pids(self.browser.pid):
            if pid not in (self.host_pid, self.bridge_pid):
                browser[pid] = cpu_seconds(pid)
        return browser, {k: cpu_seconds(p) for k, p in
                         (("host", self.host_pid), ("bridge", self.bridge_pid), ("daemon", self.daemon.pid))}

    def measure(self, kind, size, window, count):
        b0, o0 = self.cpu()
        if kind == "A":
            self.hostconn.sendall(b"run %d %d %d\n" % (count, window, size))
            line = self.hostlines.readline().split()
            if len(line) != 4 or line[0] != "done":
                raise Failure("the trivial host answered %r" % line)
            elapsed, p50, p99 = (int(x) for x in line[1:])
        else:
            cmd = {"op": "run", "count": count, "window": window,
                   "file": os.path.join(self.bundles, "event-%d.json" % size)}
            self.daemon.stdin.write(json.dumps(cmd) + "\n")
            self.daemon.stdin.flush()
            done = self.daemon_line("done", RUN_TIMEOUT)
            elapsed, p50, p99 = done["elapsed_ns"], done["p50_ns"], done["p99_ns"]
            self.bridge_bundles += count
        b1, o1 = self.cpu()
        browser = sum((b1[p] or 0) - (b0.get(p) or 0) for p in b1 if b1[p] is not None)
        r = {"rate": count / (elapsed / 1e9), "p50": p50 / 1e3, "p99": p99 / 1e3,
             "browser": browser / count * 1e6}
        for k in ("host", "bridge", "daemon"):
            r[k] = ((o1[k] or 0) - (o0[k] or 0)) / count * 1e6
        return r

    def run(self):
        results = {}
        counts = {}
        # A short run of each first: warms both chains up and sizes every
        # measurement to about --seconds at the browser's own rate.
        for window in self.args.windows:
            for _, size in self.args.sizes:
                probe = 200 if size <= 65536 else 30
                r = self.measure("A", size, window, probe)
                self.measure("B", size, window, probe)
                counts[(window, size)] = max(30, int(r["rate"] * self.args.seconds))
        for rnd in range(self.args.rounds):
            log("round %d of %d, load average %s" % (rnd + 1, self.args.rounds, load_average()))
            for window in self.args.windows:
                for _, size in self.args.sizes:
                    for kind in "ABBA":
                        r = self.measure(kind, size, window, counts[(window, size)])
                        results.setdefault((window, size, kind), []).append(r)
        return results


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def med(rs, key):
    return statistics.median(r[key] for r in rs)


def report_syscalls(path, bundles):
    """The bridge's system calls per bundle from a strace -c summary."""
    print()
    print("Bridge system calls per bundle (strace -c -f over %d bundles, start and end included):" % bundles)
    with open(path) as f:
        for line in f:
            w = line.split()
            if len(w) >= 5 and w[0][0].isdigit() and int(w[3]) >= bundles / 100:
                errors = int(w[4]) if len(w) == 6 else 0
                print("  %-12s %7.2f%s" % (w[-1], int(w[3]) / bundles,
                                           " (%.2f failed)" % (errors / bundles) if errors else ""))


def report(results, args):
    browser = args.browser
    print("Browser: %s; medians of %s measurements each; CPU in microseconds per bundle" % (
        browser, len(next(iter(results.values())))))
    print()
    print("| window | size | trivial host /s | bridge /s | ratio | browser CPU A / B | host CPU | "
          "bridge CPU | daemon CPU | p50 A / B | p99 A / B |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for window in args.windows:
        for name, size in args.sizes:
            a, b = results[(window, size, "A")], results[(window, size, "B")]
            ra, rb = med(a, "rate"), med(b, "rate")
            lat = "%.0f / %.0f µs | %.0f / %.0f µs" % (med(a, "p50"), med(b, "p50"), med(a, "p99"),
                                                     med(b, "p99")) if window == 1 else "- | -"
            print("| %d | %s | %.0f | %.0f | %.0f%% | %.0f / %.0f | %.0f | %.0f | %.0f | %s |" % (
                window, name, ra, rb, 100 * rb / ra, med(a, "browser"), med(b, "browser"), med(a, "host"),
                med(b, "bridge"), med(b, "daemon"), lat))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("daemon_dir")
    ap.add_argument("browser", nargs="?", default="chromium", choices=["chromium", "firefox"])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=1.5, help="about how long each measurement takes")
    ap.add_argument("--windows", default="1,8", help="bundles in flight, a list")
    ap.add_argument("--sizes", default="1,64,512,1000", help="bundle sizes in KiB, a list")
    ap.add_argument("--strace", action="store_true", help="also count the bridge's system calls (strace -c)")
    ap.add_argument("--cpus", help="run the whole chain on these CPUs only (a list such as 0,1)")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = ap.parse_args()
    args.windows = [int(w) for w in args.windows.split(",")]
    args.sizes = [("%s KiB" % k, int(k) * 1024) for k in args.sizes.split(",")]
    if args.cpus:
        # Inherited by the browser, its hosts and the daemon.
        os.sched_setaffinity(0, {int(c) for c in args.cpus.split(",")})
    bench = Bench(args)
    try:
        log("load average at the start: " + load_average())
        bench.start()
        results = bench.run()
        log("load average at the end: " + load_average())
        report(results, args)
    except Failure as e:
        log("FAIL: %s (the browser's log is in %s)" % (e, bench.tmp))
        args.keep = True
        return 1
    finally:
        bench.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
