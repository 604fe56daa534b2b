#!/usr/bin/python3
"""omrel-bridge-setup as a user meets it, against a real omrel-devd.

In a fresh home folder: doctor names every missing piece and fails; after
install, doctor reports every check ok and greets the running daemon; an
invalid extension id is refused and writes nothing; uninstall leaves the home
folder exactly as it was before install.

Usage: live_test.py SETUP DEVD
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

EXTENSION_ID = "kjpbaipcncmgjccndcheeghgnigjhmei"
TIMEOUT = 30  # bound on every command and wait here


class Failure(Exception):
    pass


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
    setup, devd = sys.argv[1], sys.argv[2]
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
        expect(out.startswith("FAIL browsers: found no supported browser for this user and no manifest of "
                              "com.omrel.bridge"), "doctor does not say no browser was found")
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
        expect(written == {".config/chromium/NativeMessagingHosts/",
                           ".config/chromium/NativeMessagingHosts/com.omrel.bridge.json",
                           ".config/omrel/bridge-setup.json"}, "install wrote %s" % sorted(written))

        rc, out, _ = run("doctor")
        print(out, end="")
        expect(rc == 0, "doctor after install exits %d, not 0" % rc)
        expect(not re.search(r"^FAIL", out, re.M), "doctor after install found faults")
        expect("ok   daemon: %s answered the bridge's greeting with protocol 2" % addr in out, "doctor did not greet the daemon")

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
    try:
        sys.exit(main())
    except Failure as e:
        print("live_test: FAIL: %s" % e)
        sys.exit(1)
