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

Usage: chromium_test.py BUILD_DIR [--chromium PATH] [--bundles N] [--keep]
"""

import argparse
import json
import os
import queue
import re
import shutil
import signal
import socket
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
            got = match(source, line)
            if got:
                return got


def free_loopback_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
    bridge_pids = []
    ok = False
    try:
        ok = run(args, tmp, build, bridge, setup, devd, chromium, procs, bridge_pids)
    finally:
        for name, p in reversed(procs):
            stop(name, p)
        for pid in bridge_pids:
            try:
                os.kill(pid, signal.SIGKILL)
                log("killed a bridge left running (pid %d)" % pid)
            except ProcessLookupError:
                pass
        if args.keep or not ok:
            log("files kept in " + tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    return 0 if ok else 1


def stop(name, p):
    """Ends a process started here and everything in its process group."""
    if p.poll() is None:
        try:
            os.killpg(p.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
    try:
        os.killpg(p.pid, signal.SIGKILL)  # stragglers of the group
    except ProcessLookupError:
        pass
    try:
        p.wait(timeout=5)
    except subprocess.TimeoutExpired:
        log("%s (pid %d) did not end" % (name, p.pid))


def run(args, tmp, build, bridge, setup, devd, chromium, procs, bridge_pids):
    events = Events()
    config_home = os.path.join(tmp, "config")
    profile = os.path.join(tmp, "profile")
    hosts = os.path.join(profile, "NativeMessagingHosts")
    os.makedirs(os.path.join(config_home, "omrel"))
    os.makedirs(hosts)

    # The daemon, on a free loopback port.
    port = free_loopback_port()
    addr = "127.0.0.1:%d" % port
    with open(os.path.join(config_home, "omrel", "bridge.json"), "w") as f:
        json.dump({"daemon": addr}, f)
    devd_log = open(os.path.join(tmp, "devd.log"), "w")
    d = subprocess.Popen(devd_command(devd, addr, args.bundles), stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
    procs.append(("omrel-devd", d))
    events.follow("devd", d.stdout, devd_log)
    events.wait("omrel-devd to listen on " + addr, 10, lambda s, l: s == "devd" and devd_listening(l))

    # The wrapper stands in the manifest and reports on the real bridge.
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

    env = dict(os.environ, XDG_CONFIG_HOME=config_home)
    out = subprocess.run([setup, "install", "--manifest-dir", hosts, "--chrome-extension-id", EXTENSION_ID,
                          "--bridge", wrapper], env=env, capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        raise Failure("omrel-bridge-setup install failed:\n" + out.stdout + out.stderr)
    log("installed: " + out.stdout.strip())
    out = subprocess.run([setup, "doctor", "--manifest-dir", hosts], env=env, capture_output=True, text=True,
                         timeout=30)
    print(out.stdout, end="")
    if out.returncode != 0:
        raise Failure("omrel-bridge-setup doctor found faults:\n" + out.stdout + out.stderr)
    # The doctor's greeting was a connection of its own; let the daemon see it end.
    events.wait("omrel-devd to see the doctor leave", 10, lambda s, l: s == "devd" and devd_client_gone(l))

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
            if source == "chromium" and line is None:
                raise Failure("chromium ended on its own")
            return None
        return match

    start = events.wait("the browser to start the bridge", START_TIMEOUT, bridge_event("start"))
    bridge_pids.append(start["pid"])
    log("bridge started (pid %d) with arguments %s" % (start["pid"], start["args"]))
    if start["args"] != [ORIGIN]:
        raise Failure("the browser passed %r, expected [%r]" % (start["args"], ORIGIN))

    # Every bundle the daemon pushes must come back applied.
    pushed, applied = set(), set()

    def all_applied(source, line):
        if source == "chromium" and line is None:
            raise Failure("chromium ended on its own")
        if source == "devd" and line is not None:
            h = devd_pushed(line)
            if h:
                pushed.add(h)
            h = devd_applied(line)
            if h:
                applied.add(h)
        return len(pushed) >= args.bundles and pushed <= applied

    events.wait("%d bundles pushed and applied" % args.bundles, APPLIED_TIMEOUT, all_applied)
    log("daemon pushed %d bundles and received an applied report for each" % len(pushed))

    # Close the browser; the bridge sees the end of its input and must exit 0.
    b.send_signal(signal.SIGTERM)
    exit_event = events.wait("the bridge to end after the browser closed", EXIT_TIMEOUT, bridge_exit_only)
    bridge_pids.remove(exit_event["pid"])
    if exit_event["status"] != 0:
        raise Failure("the bridge ended with status %d" % exit_event["status"])
    log("browser closed; the bridge ended with status 0")
    try:
        b.wait(timeout=EXIT_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise Failure("chromium did not end within %d s of SIGTERM" % EXIT_TIMEOUT)
    missing = pushed - applied
    if missing:
        raise Failure("no applied report for " + ", ".join(sorted(missing)))
    log("PASS")
    return True


def bridge_exit_only(source, line):
    if source == "bridge" and line:
        e = json.loads(line)
        if e["event"] == "exit":
            return e
    return None


def sh_quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


# What omrel-devd is asked to do and how its output is read.
def devd_command(devd, addr, bundles):
    return [devd, "--listen", addr]


def devd_listening(line):
    return "listening" in line


def devd_client_gone(line):
    return "disconnected" in line or "closed" in line


def devd_pushed(line):
    m = re.search(r"deliver.*handover_id[\"=: ]+\"?([\w.-]+)", line)
    return m.group(1) if m else None


def devd_applied(line):
    m = re.search(r"applied.*handover_id[\"=: ]+\"?([\w.-]+)", line)
    return m.group(1) if m else None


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
