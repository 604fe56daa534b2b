#!/usr/bin/python3
"""The real-browser end-to-end test.

Debian's Chromium, headless, loads the sample extension (examples/extension)
into a fresh profile; the browser finds the host manifest that
omrel-bridge-setup wrote into the profile's NativeMessagingHosts folder and
starts the real omrel-bridge through it; omrel-devd, on a free loopback port,
pushes session bundles. The test passes when

  - the browser started the bridge with the extension's origin as its only
    argument,
  - the daemon received an "applied" report for every bundle it pushed, and
  - closing the browser ended the bridge with exit status 0.

The manifest's "path" is a small wrapper (bridge_wrapper.py) that runs the
real bridge and reports its pid and exit status through a FIFO. Every wait is
bounded; every process started here is stopped on the way out, whatever
happens.

With --system-manifest BRIDGE the test writes no manifest of its own: the
browser must find the system-wide one (a package installed it) naming the
installed BRIDGE. The wrapper is not in between then, so the bridge's start
is seen at the daemon and its end as the daemon's connection closing and no
BRIDGE process left in the browser's session (its exit status is the
browser's to see).

Usage: chromium_test.py BUILD_DIR [--chromium PATH] [--bundles N] [--keep] [--system-manifest BRIDGE]
"""

import argparse
import json
import os
import queue
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
EXTENSION = os.path.join(ROOT, "examples", "extension")
# Fixed by the "key" in the extension's manifest.json.
EXTENSION_ID = "kjpbaipcncmgjccndcheeghgnigjhmei"
ORIGIN = "chrome-extension://%s/" % EXTENSION_ID

# Bounds on each wait, generous for a loaded two-core machine.
START_TIMEOUT = 60  # browser start until the bridge runs and greets the daemon
APPLIED_TIMEOUT = 60  # until every pushed bundle is reported applied
EXIT_TIMEOUT = 20  # browser closed until the bridge has ended


class Failure(Exception):
    pass


def log(msg):
    print("browser-test: " + msg, flush=True)


class Events:
    """Lines from every source the test watches, in arrival order, on one
    queue: (source, line). Readers are daemon threads blocked in reads."""

    def __init__(self):
        self.q = queue.Queue()
        self.transcript = []
        self.observers = []  # see every event, whoever is waiting

    def follow(self, source, stream, keep=None):
        def run():
            for raw in iter(stream.readline, b""):
                line = raw.decode("utf-8", "replace").rstrip("\n")
                if keep is not None:
                    keep.write(line + "\n")
                    keep.flush()
                self.q.put((source, line))
            self.q.put((source, None))

        threading.Thread(target=run, daemon=True).start()

    def wait(self, what, timeout, match):
        """Takes events until match(source, line) returns something truthy and
        returns it; fails after timeout seconds."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("timed out after %d s waiting for %s" % (timeout, what))
            try:
                source, line = self.q.get(timeout=left)
            except queue.Empty:
                continue
            if line is not None:
                self.transcript.append("%s: %s" % (source, line))
            for observe in self.observers:
                observe(source, line)
            got = match(source, line)
            if got:
                return got


def find_chromium(given):
    for c in [given, "/usr/lib/chromium/chromium", shutil.which("chromium")]:
        if c and os.access(c, os.X_OK):
            return c
    raise Failure("chromium not found (scripts/deps chromium installs it)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--chromium")
    ap.add_argument("--bundles", type=int, default=5)
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder")
    ap.add_argument("--system-manifest", metavar="BRIDGE",
                    help="use the system-wide host manifest, which names BRIDGE, instead of writing one")
    args = ap.parse_args()

    build = os.path.abspath(args.build_dir)
    bridge = os.path.join(build, "omrel-bridge")
    setup = os.path.join(build, "omrel-bridge-setup")
    devd = os.path.join(build, "tools", "omrel-devd", "omrel-devd")
    for exe in (bridge, setup, devd):
        if not os.access(exe, os.X_OK):
            raise Failure("%s is not built" % exe)
    chromium = find_chromium(args.chromium)

    tmp = tempfile.mkdtemp(prefix="omrel-browser-test-")
    procs = []  # (name, Popen), stopped in reverse order
    ok = False
    events = Events()
    try:
        ok = run(args, events, tmp, bridge, setup, devd, chromium, procs)
    finally:
        if not ok:
            # What led up to the failure: the daemon, the bridge, and the
            # extension's and bridge's lines in the browser's log.
            lines = [l for l in events.transcript if not l.startswith("chromium: ") or "omrel" in l]
            for l in lines[-40:]:
                print("  | " + l)
        for name, p in reversed(procs):
            stop(name, p)
        if args.keep or not ok:
            log("files kept in " + tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    return 0 if ok else 1


def exited(p, timeout):
    """Waits up to timeout seconds for p to end, without reaping it: while it
    is not reaped its pid, and so its process group id, cannot be reused, and
    killpg can only reach what this test started."""
    fd = os.pidfd_open(p.pid)
    try:
        ready, _, _ = select.select([fd], [], [], timeout)
        return bool(ready)
    finally:
        os.close(fd)


def stop(name, p):
    """Ends a process started here (in its own session) and everything left
    in its process group; the browser's group holds the bridge it started."""
    if p.returncode is not None:
        return  # reaped already: its group id may belong to someone else now
    if not exited(p, 0):
        os.killpg(p.pid, signal.SIGTERM)
        exited(p, 5)
    os.killpg(p.pid, signal.SIGKILL)  # stragglers; the leader is not reaped yet
    try:
        p.wait(timeout=5)
    except subprocess.TimeoutExpired:
        log("%s (pid %d) did not end" % (name, p.pid))


def run(args, events, tmp, bridge, setup, devd, chromium, procs):
    config_home = os.path.join(tmp, "config")
    profile = os.path.join(tmp, "profile")
    hosts = os.path.join(profile, "NativeMessagingHosts")
    os.makedirs(os.path.join(config_home, "omrel"))
    os.makedirs(hosts)

    start_daemon(events, tmp, devd, args.bundles, config_home, procs)
    wrapper = make_wrapper(events, tmp, bridge)

    env = dict(os.environ, XDG_CONFIG_HOME=config_home)
    if args.system_manifest:
        return run_browser(args, events, tmp, profile, env, chromium, procs)
    out = subprocess.run([setup, "install", "--manifest-dir", hosts, "--chrome-extension-id", EXTENSION_ID,
                          "--bridge", wrapper], env=env, capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        raise Failure("omrel-bridge-setup install failed:\n" + out.stdout + out.stderr)
    log("installed: " + out.stdout.strip())
    run_doctor(events, setup, ["--manifest-dir", hosts], env)
    return run_browser(args, events, tmp, profile, env, chromium, procs)


def run_browser(args, events, tmp, profile, env, chromium, procs):
    # Every bundle the daemon pushes to the bridge must come back applied.
    # Followed from here on, whoever is waiting; the doctor's session is over.
    bundles = BundleTracker(events, "chromium")
    pushed, applied = bundles.pushed, bundles.applied

    # What the extension says on the browser's console (--enable-logging=stderr).
    # The browser writes a console line some time after the worker logged it,
    # and drops what is still on its way when it shuts down: the browser is
    # closed only once the extension's line for every bundle has arrived.
    extension = []
    logged_applied = set()

    def console(source, line):
        if source == "chromium" and line is not None:
            m = re.search(r'"omrel-sample: (.*)", source: chrome-extension://', line)
            if m:
                extension.append(m.group(1))
                a = re.match(r"applied bundle (\S+) items ", m.group(1))
                if a:
                    logged_applied.add(a.group(1))

    events.observers.append(console)

    # The browser passes its environment to the bridge: XDG_CONFIG_HOME
    # points the bridge at the test's bridge.json.
    browser_log = open(os.path.join(tmp, "chromium.log"), "w")
    b = subprocess.Popen([chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                          "--no-default-browser-check", "--disable-background-networking",
                          "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                          "--load-extension=" + EXTENSION, "--enable-logging=stderr", "about:blank"],
                         env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         start_new_session=True)
    procs.append(("chromium", b))
    events.follow("chromium", b.stderr, browser_log)
    log("chromium started (pid %d)" % b.pid)

    def bridge_event(kind):
        def match(source, line):
            if source == "bridge" and line:
                e = json.loads(line)
                if e["event"] == kind:
                    return e
            return None
        return match

    if args.system_manifest:
        events.wait("the browser to start the bridge", START_TIMEOUT,
                    lambda s, l: s == "devd" and l is not None and l.startswith("bridge connected from "))
        log("the bridge the system-wide manifest names connected to the daemon")
    else:
        start = events.wait("the browser to start the bridge", START_TIMEOUT, bridge_event("start"))
        log("bridge started (pid %d) with arguments %s" % (start["pid"], start["args"]))
        if start["args"] != [ORIGIN]:
            raise Failure("the browser passed %r, expected [%r]" % (start["args"], ORIGIN))

    events.wait("%d bundles pushed, applied and logged by the extension" % args.bundles, APPLIED_TIMEOUT,
                lambda _s, _l: len(pushed) >= args.bundles and pushed <= applied and pushed <= logged_applied)
    log("daemon pushed %d bundles and received an applied report for each" % len(pushed))
    bundles.stop()

    # Close the browser; the bridge sees the end of its input and must exit 0.
    os.kill(b.pid, signal.SIGTERM)  # not reaped yet: the pid is still chromium's
    if args.system_manifest:
        events.wait("the bridge to end after the browser closed", EXIT_TIMEOUT,
                    lambda s, l: s == "devd" and devd_disconnected(l))
        # The connection closes just before the process ends.
        for pid in bridges_in_session(args.system_manifest, b.pid):
            try:
                fd = os.pidfd_open(pid)
            except OSError:
                continue  # gone already
            try:
                if not select.select([fd], [], [], EXIT_TIMEOUT)[0]:
                    raise Failure("the bridge (pid %d) still runs %d s after the browser closed" % (pid, EXIT_TIMEOUT))
            finally:
                os.close(fd)
        log("browser closed; the bridge closed its connection and ended")
    else:
        exit_event = events.wait("the bridge to end after the browser closed", EXIT_TIMEOUT, bridge_exit_only)
        if exit_event["status"] != 0:
            raise Failure("the bridge ended with status %d" % exit_event["status"])
        log("browser closed; the bridge ended with status 0")
    if not exited(b, EXIT_TIMEOUT):
        raise Failure("chromium did not end within %d s of SIGTERM" % EXIT_TIMEOUT)
    events.wait("the end of the browser's log", EXIT_TIMEOUT, lambda s, l: s == "chromium" and l is None)
    missing = pushed - applied
    if missing:
        raise Failure("no applied report for " + ", ".join(sorted(missing)))
    # The extension heard the bridge's status and applied each bundle.
    if "daemon connected" not in extension:
        raise Failure("the extension never logged \"daemon connected\"")
    logged = sum(1 for l in extension if l.startswith("applied bundle "))
    if logged != len(pushed):
        raise Failure("the extension logged %d applied bundles, the daemon pushed %d" % (logged, len(pushed)))
    log("the extension logged %d lines, \"daemon connected\" and %d applied bundles" % (len(extension), logged))
    log("PASS")
    return True


def start_daemon(events, tmp, devd, bundles, config_home, procs):
    """Starts omrel-devd on a free loopback port it picks and names, and
    points the bridge's configuration in config_home at it."""
    devd_log = open(os.path.join(tmp, "devd.log"), "w")
    d = subprocess.Popen([devd, "--listen", "127.0.0.1:0", "--count", str(bundles), "--interval", "0.2"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                         start_new_session=True)
    procs.append(("omrel-devd", d))
    events.follow("devd", d.stdout, devd_log)

    def listening(source, line):
        if source == "devd" and line is None:
            raise Failure("omrel-devd ended")
        m = source == "devd" and re.match(r"listening on ws://([^/]+)/ws/control", line)
        return m and m.group(1)

    addr = events.wait("omrel-devd to listen", 10, listening)
    log("omrel-devd listens on " + addr)
    with open(os.path.join(config_home, "omrel", "bridge.json"), "w") as f:
        json.dump({"daemon": addr}, f)


def make_wrapper(events, tmp, bridge):
    """Writes the program the manifest names: it runs the real bridge and
    reports its start and end to this test as "bridge" events."""
    fifo = os.path.join(tmp, "bridge-events")
    os.mkfifo(fifo)
    fifo_fd = os.open(fifo, os.O_RDWR)  # both ends: no end of file between writers
    events.follow("bridge", os.fdopen(fifo_fd, "rb", buffering=0))
    wrapper = os.path.join(tmp, "omrel-bridge-wrapper")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\n"
                "OMREL_TEST_BRIDGE=%s OMREL_TEST_EVENTS=%s exec /usr/bin/python3 %s \"$@\"\n"
                % (sh_quote(bridge), sh_quote(fifo), sh_quote(os.path.join(HERE, "bridge_wrapper.py"))))
    os.chmod(wrapper, 0o755)
    return wrapper


def run_doctor(events, setup, doctor_args, env):
    """Runs omrel-bridge-setup doctor without starting the host (it would
    start the wrapper, which reports to this test as the browser's bridge),
    and waits for the daemon to see the doctor's own connection end, so that
    what follows is the bridge's."""
    out = subprocess.run([setup, "doctor"] + doctor_args + ["--no-start"], env=env, capture_output=True,
                         text=True, timeout=30)
    print(out.stdout, end="")
    if out.returncode != 0:
        raise Failure("omrel-bridge-setup doctor found faults:\n" + out.stdout + out.stderr)
    events.wait("omrel-devd to see the doctor leave", 10, lambda s, l: s == "devd" and devd_disconnected(l))


class BundleTracker:
    """Follows the daemon's log: the bundles it pushed, the applied reports
    it received and the browser names the bridge attached with. Fails the
    test when the browser or the daemon ends on its own, the bridge's
    connection ends or the daemon warns."""

    def __init__(self, events, browser):
        self.events, self.browser = events, browser
        self.pushed, self.applied, self.attached = set(), set(), []
        events.observers.append(self.track)

    def track(self, source, line):
        if source in (self.browser, "devd") and line is None:
            raise Failure(source + " ended on its own")
        if source != "devd":
            return
        if devd_disconnected(line):
            raise Failure("the bridge's connection ended: " + line)
        if line.startswith("warning: "):
            raise Failure("omrel-devd: " + line)
        m = re.match(r'<- browser\.bridge\.attach id=\d+ browser="([^"]*)"', line)
        if m:
            self.attached.append(m.group(1))
        m = re.match(r'-> browser\.session\.deliver handover_id="([^"]*)"', line)
        if m:
            self.pushed.add(m.group(1))
        m = re.match(r'<- browser\.session\.applied id=\d+ .*handover_id="([^"]*)"', line)
        if m:
            self.applied.add(m.group(1))

    def stop(self):
        self.events.observers.remove(self.track)


def bridges_in_session(bridge, sid):
    """Pids of processes running the executable bridge in session sid."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.getsid(int(pid)) == sid and os.path.realpath("/proc/%s/exe" % pid) == os.path.realpath(bridge):
                found.append(int(pid))
        except OSError:
            pass  # gone meanwhile, or not ours to look at
    return found


def bridge_exit_only(source, line):
    if source == "bridge" and line:
        e = json.loads(line)
        if e["event"] == "exit":
            return e
    return None


def sh_quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


def devd_disconnected(line):
    return line is not None and re.match(r"bridge \S+ disconnected: ", line) is not None


def terminated(signum, _frame):
    # Raised where the test is waiting, so that every process is stopped.
    raise Failure("stopped by signal %d" % signum)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, terminated)
    signal.signal(signal.SIGINT, terminated)
    try:
        sys.exit(main())
    except Failure as e:
        log("FAIL: %s" % e)
        sys.exit(1)
