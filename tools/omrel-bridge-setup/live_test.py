#!/usr/bin/python3
"""omrel-bridge-setup as a user meets it, against a real omrel-devd.

In a fresh home folder: doctor names every missing piece and fails; after
install, which writes a manifest for every browser of its table, doctor
reports every check ok, starts the real bridge as a browser would with a
probe daemon of the doctor's own (it reports the bridge's connected status,
and omrel-devd never sees that bridge attach) and greets the running daemon
without taking a bundle (omrel-devd's log shows the doctor's own connection
ending with nothing delivered) and ends with its summary line; a bridge that cannot start is reported with its exit
status and standard error; an invalid extension id is refused and writes
nothing; uninstall leaves the home folder exactly as it was before install.

Usage: live_test.py SETUP DEVD BRIDGE
"""

import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "tests", "lib"))
from testscript import Failure, run_main  # noqa: E402

EXTENSION_ID = "kjpbaipcncmgjccndcheeghgnigjhmei"
TIMEOUT = 30  # bound on every command and wait here


def tree(root):
    """Every folder and file under root with the file contents."""
    out = {}
    for d, dirs, files in os.walk(root):
        for name in dirs:
            out[os.path.relpath(os.path.join(d, name), root) + "/"] = None
        for name in files:
            with open(os.path.join(d, name), "rb") as f:
                out[os.path.relpath(os.path.join(d, name), root)] = f.read()
    return out


def closed_port():
    """A loopback port nothing listens on (just released by this process)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Lines:
    """The lines a process writes, read as they come with a bound."""

    def __init__(self, stream):
        self.stream, self.buf, self.lines = stream, b"", []

    def until(self, cond, what):
        deadline = time.monotonic() + TIMEOUT
        while not cond(self.lines):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.stream], [], [], left)[0]:
                raise Failure("omrel-devd did not log " + what + ":\n" + "\n".join(self.lines))
            c = os.read(self.stream.fileno(), 4096)
            if not c:
                raise Failure("omrel-devd ended:\n" + "\n".join(self.lines))
            self.buf += c
            *done, self.buf = self.buf.split(b"\n")
            self.lines += [d.decode() for d in done]


def start_devd(devd):
    p = subprocess.Popen([devd, "--listen", "127.0.0.1:0", "--interval", "0.2"], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + TIMEOUT
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([p.stdout], [], [], left)[0]:
            p.kill()
            raise Failure("omrel-devd did not say where it listens")
        c = os.read(p.stdout.fileno(), 1)
        if not c:
            raise Failure("omrel-devd ended: " + line.decode())
        line += c
    m = re.match(r"listening on ws://([^/]+)/ws/control", line.decode())
    if not m:
        p.kill()
        raise Failure("omrel-devd said " + line.decode())
    return p, m.group(1)


def main():
    setup, devd, bridge = sys.argv[1], sys.argv[2], sys.argv[3]
    expect(os.path.dirname(bridge) == os.path.dirname(setup), "the bridge is not beside the setup tool")
    tmp = tempfile.mkdtemp(prefix="omrel-setup-live-")
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_CONFIG_HOME", "CHROME_CONFIG_HOME")}
    env["HOME"] = home

    def run(*args):
        r = subprocess.run([setup] + list(args), env=env, capture_output=True, text=True, timeout=TIMEOUT)
        return r.returncode, r.stdout, r.stderr

    def config(addr):
        os.makedirs(os.path.join(home, ".config", "omrel"), exist_ok=True)
        with open(os.path.join(home, ".config", "omrel", "bridge.json"), "w") as f:
            f.write('{"daemon": "%s"}\n' % addr)

    daemon = None
    try:
        # Nothing at all: no browser, no manifest, no configuration file.
        rc, out, _ = run("doctor")
        print(out, end="")
        expect(rc == 1, "doctor on an empty home exits %d, not 1" % rc)
        expect(out.startswith("ok   omrel-bridge-setup "), "doctor's first line does not name its version")
        expect("the bridge beside it is %s\n" % bridge in out.splitlines(True)[0], "doctor does not name the bridge")
        expect("\nFAIL browsers: found no supported browser for this user and no manifest of com.omrel.bridge" in out,
               "doctor does not say no browser was found")
        expect("ok   configuration: no %s/.config/omrel/bridge.json, so the bridge uses the default daemon "
               "address 127.0.0.1:9700\n" % home in out, "doctor does not say there is no configuration file")
        expect(re.search(r"^(ok  |FAIL) daemon: ", out, re.M), "doctor has no daemon line")

        # Browsers present, a daemon that is not running.
        os.makedirs(os.path.join(home, ".config", "chromium"))
        os.makedirs(os.path.join(home, ".mozilla"))
        port = closed_port()
        config("127.0.0.1:%d" % port)
        rc, out, _ = run("doctor")
        print(out, end="")
        expect(rc == 1, "doctor without manifests exits %d, not 1" % rc)
        for line in ("FAIL Chromium: no manifest at %s/.config/chromium/NativeMessagingHosts/com.omrel.bridge.json "
                     "(run omrel-bridge-setup install)" % home,
                     "FAIL Firefox: no manifest at %s/.mozilla/native-messaging-hosts/com.omrel.bridge.json "
                     "(run omrel-bridge-setup install)" % home,
                     "FAIL daemon: connect to the daemon at 127.0.0.1:%d: " % port):
            expect(line in out, "doctor lacks the line: " + line)

        daemon, addr = start_devd(devd)
        config(addr)
        before = tree(home)

        for bad in ("KJPBAIPCNCMGJCCNDCHEEGHGNIGJHMEI", EXTENSION_ID[:31], EXTENSION_ID + "a", "../../etc/passwd"):
            rc, _, err = run("install", "--chrome-extension-id", bad)
            expect(rc == 1 and "is not 32 letters from a to p" in err, "install took the id %r: %s" % (bad, err))
            expect(tree(home) == before, "install with the id %r changed the home folder" % bad)

        rc, out, err = run("install", "--chrome-extension-id", EXTENSION_ID)
        print(out + err, end="")
        expect(rc == 0, "install failed")
        written = set(tree(home)) - set(before)
        for folder in ("chromium", "google-chrome", "google-chrome-beta", "google-chrome-unstable",
                       "google-chrome-canary", "microsoft-edge", "microsoft-edge-beta", "microsoft-edge-dev",
                       "BraveSoftware/Brave-Browser", "vivaldi", "opera"):
            m = ".config/%s/NativeMessagingHosts/com.omrel.bridge.json" % folder
            expect(m in written, "install did not write %s: %s" % (m, sorted(written)))
        expect(not any(w.startswith((".var/", "snap/")) for w in written), "install wrote into a sandbox")

        rc, out, _ = run("doctor")
        print(out, end="")
        expect(rc == 0, "doctor after install exits %d, not 0" % rc)
        expect(not re.search(r"^FAIL", out, re.M), "doctor after install found faults")
        expect(re.search(r"^ok   Chromium: (as for Google Chrome: )?started %s chrome-extension://%s/: first status "
                         r"after [0-9.]+ s: connected \(to the doctor's probe daemon" % (re.escape(bridge), EXTENSION_ID), out, re.M),
               "doctor did not report the bridge's connected status")
        expect("ok   daemon: %s answered the bridge's greeting with protocol 2 (the doctor closed the connection "
               "before attaching, so the daemon pushed nothing)" % addr in out, "doctor did not greet the daemon")
        expect(re.search(r"^\d+ ok, 0 warnings, 0 failures$", out.splitlines()[-1]),
               "doctor does not end with its summary line")
        # One connection: the doctor's own greeting, which must take nothing;
        # the bridge the doctor started spoke to the doctor's probe daemon.
        log = Lines(daemon.stdout)
        gone = lambda lines: [l for l in lines if " disconnected: " in l]
        log.until(lambda lines: len(gone(lines)) >= 1, "the doctor's connection ending")
        expect(gone(log.lines)[0].endswith("(0 delivered, 0 reported, 0 unreported)"),
               "the doctor's daemon probe took a bundle: " + gone(log.lines)[0])

        # A bridge that cannot start where the browser starts it.
        broken = os.path.join(tmp, "broken-bridge")
        with open(broken, "w") as f:
            f.write("#!/bin/sh\necho 'omrel-bridge: cannot start here' >&2\nexit 1\n")
        os.chmod(broken, 0o755)
        hosts = os.path.join(tmp, "profile", "NativeMessagingHosts")
        os.makedirs(hosts)
        rc, out, err = run("install", "--manifest-dir", hosts, "--chrome-extension-id", EXTENSION_ID, "--bridge", broken)
        expect(rc == 0, "install --manifest-dir failed: " + err)
        rc, out, _ = run("doctor", "--manifest-dir", hosts, "--no-start")
        expect(rc == 0 and "started " not in out, "doctor --no-start started the bridge:\n" + out)
        rc, out, _ = run("doctor", "--manifest-dir", hosts)
        print(out, end="")
        expect(rc == 1, "doctor with a bridge that exits at once exits %d, not 1" % rc)
        expect(re.search(r"^FAIL manifest folder: started %s chrome-extension://%s/: exited with status 1 after "
                         r"[0-9.]+ s without a status; its standard error: omrel-bridge: cannot start here$"
                         % (re.escape(broken), EXTENSION_ID), out, re.M),
               "doctor does not report the exit status and standard error")
        log.until(lambda lines: len(gone(lines)) >= 2, "the --manifest-dir doctor's greeting ending")
        expect(gone(log.lines)[1].endswith("(0 delivered, 0 reported, 0 unreported)"), "the daemon probe took a bundle")
        expect(not any("browser.bridge.attach" in l for l in log.lines),
               "a bridge the doctor started attached to the user's daemon:\n" + "\n".join(log.lines))

        rc, out, err = run("uninstall")
        print(out + err, end="")
        expect(rc == 0, "uninstall failed")
        expect(tree(home) == before, "uninstall left the home folder as %s, not as it was" % sorted(tree(home)))
    finally:
        if daemon is not None:
            daemon.terminate()
            daemon.wait(timeout=TIMEOUT)
        shutil.rmtree(tmp, ignore_errors=True)
    print("live_test: PASS")
    return 0


def expect(cond, what):
    if not cond:
        raise Failure(what)


if __name__ == "__main__":
    run_main(main, lambda msg: print("live_test: " + msg))
