#!/usr/bin/python3
"""The sample daemon (daemon.py) against the real bridge, with omrel-extsim
playing the extension.

1. A bridge whose extension answers nothing gets every bundle and leaves;
   the daemon says they will be handed over again.
2. Two bridges attached at once, both answering: between them every bundle
   is handed over again and reported applied exactly once, the sample's
   "all N bundles reported" line appears, and both bridges end with status 0
   when their input closes.

Usage: daemon_test.py [--node-modules DIR] BRIDGE EXTSIM [DAEMON...]
DAEMON is the command that starts the daemon (default: this folder's
daemon.py under /usr/bin/python3); it gets --listen, --interval and the
bundles folder. --node-modules DIR: a folder holding a copy of
node/package.json and node/package-lock.json, where the test installs the
Node daemon's packages with npm ci when they are missing, for the daemon's
NODE_PATH.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "lib"))
import testscript  # noqa: E402
from testscript import Failure  # noqa: E402

TIMEOUT = 60  # bound on every wait, generous for a loaded machine
# The bundles: one without a handover_id (it gets the file's name), one with.
BUNDLES = {
    "01-cookies.json": {"origin": "https://shop.example", "items": [{"kind": "cookie", "name": "a"}] * 3},
    "02-storage.json": {"handover_id": "storage-7", "items": [{"kind": "local_storage", "key": "k"}]},
    "03-tabs.json": {"items": [{"kind": "tab", "url": "https://news.example/"}] * 2},
}
IDS = ["01-cookies", "storage-7", "03-tabs"]


class Lines(testscript.Lines):
    """A process's output lines, with every line read so far in seen."""

    def __init__(self, name, stream):
        super().__init__(stream)
        self.name, self.seen = name, []

    def wait(self, what, pattern):
        """The first line from here on that matches pattern (a regex)."""
        return self.collect(pattern, self.seen, TIMEOUT,
                            lambda: "timed out after %d s waiting for %s" % (TIMEOUT, what),
                            lambda: "%s ended while waiting for %s" % (self.name, what))


def node_modules(folder):
    """Installs the packages of the lock file in folder unless they are
    there already; returns the NODE_PATH for them."""
    modules = os.path.join(folder, "node_modules")
    if not os.path.isdir(os.path.join(modules, "ws")):
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=folder, check=True,
                       timeout=300)
    return modules


def main():
    args = sys.argv[1:]
    env = dict(os.environ)
    if args[:1] == ["--node-modules"]:
        env["NODE_PATH"] = node_modules(args[1])
        args = args[2:]
    bridge, extsim = args[0], args[1]
    daemon_cmd = args[2:] or ["/usr/bin/python3", os.path.join(HERE, "daemon.py")]
    tmp = tempfile.mkdtemp(prefix="omrel-example-daemon-")
    procs = []
    daemon = None
    try:
        folder = os.path.join(tmp, "bundles")
        os.mkdir(folder)
        for name, bundle in BUNDLES.items():
            with open(os.path.join(folder, name), "w") as f:
                json.dump(bundle, f)
        d = subprocess.Popen(daemon_cmd + ["--listen", "127.0.0.1:0", "--interval", "0.1", folder],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        procs.append(d)
        daemon = Lines("the daemon", d.stdout)
        addr = daemon.wait("the daemon to listen", r"listening on ws://([^/]+)/ws/control with 3 bundles").group(1)

        def start_extension(name, *options):
            config = os.path.join(tmp, name)
            p = subprocess.Popen([extsim, "--config-dir", config, "--daemon", addr, "--timeout", str(TIMEOUT),
                                  *options, bridge], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
            procs.append(p)
            return p, Lines(name, p.stdout)

        def close(name, p, lines):
            p.stdin.close()  # as a browser closes the bridge's input
            lines.wait(name + " to end", r"^bridge exited: ")
            if p.wait(TIMEOUT) != 0:
                raise Failure("%s: the bridge ended with %d:\n%s" % (name, p.returncode, "\n".join(lines.seen)))

        # 1. Every bundle handed over, none reported.
        p1, l1 = start_extension("silent", "--no-answer")
        for hid in IDS:
            daemon.wait("%s to be delivered" % hid, r"^delivered %s to " % re.escape(hid))
        close("the silent extension", p1, l1)
        daemon.wait("the daemon to see the bridge leave",
                    r"^bridge \S+ disconnected \(.*\); 3 unreported bundles will be handed over again$")

        # 2. Two bridges at once take them over again and report each once.
        ext = [start_extension(name) for name in ("first", "second")]
        for _ in ext:
            daemon.wait("both bridges to attach", r'^bridge \S+ attached: browser "chrome"')
        daemon.wait("every bundle to be reported", r"^all 3 bundles reported$")
        for name, (p, lines) in zip(("first", "second"), ext):
            close("the %s extension" % name, p, lines)
        applied = [m.group(1) for m in (re.match(r"^applied (\S+): (\d+) items$", l) for l in daemon.seen) if m]
        if sorted(applied) != sorted(IDS):
            raise Failure("applied reports %s, expected each of %s once" % (applied, IDS))
        items = {m.group(1): int(m.group(2))
                 for m in (re.match(r"^applied (\S+): (\d+) items$", l) for l in daemon.seen) if m}
        if items != {"01-cookies": 3, "storage-7": 1, "03-tabs": 2}:
            raise Failure("applied item counts %s" % items)
        print("PASS: 3 bundles handed over twice, reported once each, across two bridges at once")
        return 0
    except Failure as e:
        print("FAIL: %s" % e)
        if daemon is not None:
            print("daemon output:\n  " + "\n  ".join(daemon.seen))
        return 1
    finally:
        testscript.stop_all(procs)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
