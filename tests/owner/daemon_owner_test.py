#!/usr/bin/env python3
"""The bridge talks only to a daemon of its own account (or of the system).

  daemon_owner_test.py linux BUILD
      BUILD holds omrel-bridge and tools/omrel-devd/omrel-devd. Needs root,
      to run programs as nobody (uid 65534) with setpriv:
        1. omrel-devd as nobody, the bridge as root: every attempt is refused
           with "the daemon at ADDR belongs to another user (uid 65534)", one
           false status carries that reason, the devd hears no request (no
           hello in its log), and the attempts follow the back-off (1 s, 2 s);
        2. both as root: connected;
        3. the bridge as nobody, omrel-devd as root: connected.
  daemon_owner_test.py wine WINE_RUN WIN_BUILD
      omrel-bridge.exe against omrel-devd.exe, both under Wine as the same
      user: connected; and what the doctor (omrel-bridge-setup.exe) says of
      the daemon's owner.

The cases run side by side, each with its own daemon on a free port. Every
wait is for a line or a frame, bounded generously.
"""
import json
import os
import queue
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

PATIENCE = 60  # seconds; programs start slowly under Wine on a busy machine
NOBODY = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]
HELLO = {"type": "hello", "browser": "chrome", "extension_version": "1.0", "user_agent": "owner"}


class Lines:
    """A stream's lines as they arrive, each with the time it came."""

    def __init__(self, stream):
        self.items = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in stream:
            self.items.put((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\r\n")))
        self.items.put((time.monotonic(), None))

    def wait_for(self, pattern, timeout=PATIENCE):
        """The first line (time, match) from here on that matches pattern."""
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no line matching {pattern!r} in {timeout} s: {self.seen}")
            try:
                at, line = self.items.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError(f"stream ended before {pattern!r}: {self.seen}")
            self.seen.append(line)
            m = rx.search(line)
            if m:
                return at, m


class Frames:
    """The native-messaging frames the bridge writes, decoded."""

    def __init__(self, stream):
        self.items = queue.Queue()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        while True:
            head = stream.read(4)
            if len(head) < 4:
                break
            (n,) = struct.unpack("<I", head)
            self.items.put(json.loads(stream.read(n)))
        self.items.put(None)

    def next(self, timeout=PATIENCE):
        frame = self.items.get(timeout=timeout)
        if frame is None:
            raise AssertionError("the bridge's output ended")
        return frame

    def none_within(self, seconds):
        try:
            return self.items.get(timeout=seconds)
        except queue.Empty:
            return None


def start(argv, **kw):
    return subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, **kw)


def start_devd(argv):
    """A daemon on a free port: the process, its output lines and its address."""
    p = start(argv + ["--listen", "127.0.0.1:0"])
    out = Lines(p.stdout)
    _, m = out.wait_for(r"listening on ws://(127\.0\.0\.1:\d+)/ws/control")
    return p, out, m.group(1)


def start_bridge(argv, config_dir, addr, env_name):
    """The bridge with config_dir as its configuration directory: named by
    the environment variable env_name, or by argv itself when argv is a
    function of config_dir."""
    if callable(argv):
        argv = argv(config_dir)
    folder = os.path.join(config_dir, "omrel")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "bridge.json"), "w") as f:
        json.dump({"daemon": addr}, f)
    os.chmod(folder, 0o755)
    env = dict(os.environ)
    if env_name:
        env[env_name] = config_dir
    p = start(argv, env=env)
    hello = json.dumps(HELLO).encode()
    p.stdin.write(struct.pack("<I", len(hello)) + hello)
    p.stdin.flush()
    return p, Frames(p.stdout), Lines(p.stderr)


def stop(*procs):
    for p in procs:
        if p.poll() is None:
            if p.stdin:
                try:
                    p.stdin.close()
                except OSError:
                    pass
            p.terminate()
    for p in procs:
        try:
            p.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def expect_connected(name, bridge_argv, devd_argv, config_env):
    devd, devd_out, addr = start_devd(devd_argv)
    work = tempfile.mkdtemp(prefix="owner-")
    os.chmod(work, 0o755)
    bridge, frames, log = start_bridge(bridge_argv, work, addr, config_env)
    try:
        status = frames.next()
        assert status == {"type": "status", "connected": True}, f"{name}: {status}, {log.seen}"
        devd_out.wait_for(r"<- hello id=1")
        print(f"ok   {name}: connected")
    finally:
        stop(bridge, devd)
        shutil.rmtree(work, ignore_errors=True)


def expect_refused(name, bridge_argv, devd_argv):
    devd, devd_out, addr = start_devd(devd_argv)
    work = tempfile.mkdtemp(prefix="owner-")
    os.chmod(work, 0o755)
    bridge, frames, log = start_bridge(bridge_argv, work, addr, "XDG_CONFIG_HOME")
    reason = f"the daemon at {addr} belongs to another user (uid 65534)"
    try:
        status = frames.next()
        assert status == {"type": "status", "connected": False, "reason": reason}, \
            f"{name}: {status}, {log.seen}"
        times = [log.wait_for(r"disconnected: " + re.escape(reason) + "$")[0] for _ in range(3)]
        gaps = [b - a for a, b in zip(times, times[1:])]
        # 1 s and then 2 s between the attempts; a refusal costs next to nothing.
        assert 0.9 <= gaps[0] < 1.9 and 1.9 <= gaps[1] < 3.5, f"{name}: gaps {gaps}"
        extra = frames.none_within(0.2)
        assert extra is None, f"{name}: a second status in one outage: {extra}"
        stop(bridge, devd)
        # Drain what the daemon printed: connections, and never a request.
        while True:
            try:
                devd_out.wait_for(r"^$|.", timeout=5)
            except AssertionError:
                break
        requests = [l for l in devd_out.seen if l.startswith("<- ")]
        assert not requests, f"{name}: the daemon heard {requests}"
        print(f"ok   {name}: refused 3 times ({gaps[0]:.2f} s, {gaps[1]:.2f} s apart), "
              f"the daemon heard nothing: {reason}")
    finally:
        stop(bridge, devd)
        shutil.rmtree(work, ignore_errors=True)


def run_all(cases):
    failures = []

    def one(fn, *args):
        try:
            fn(*args)
        except Exception as e:  # noqa: BLE001 - every failure is reported
            failures.append(f"FAIL {args[0]}: {e}")

    threads = [threading.Thread(target=one, args=c) for c in cases]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for f in failures:
        print(f)
    return 1 if failures else 0


def linux(build):
    if os.geteuid() != 0:
        print("needs root, to run the daemon and the bridge as another account", file=sys.stderr)
        return 1
    bridge = [os.path.join(build, "omrel-bridge")]
    devd = [os.path.join(build, "tools/omrel-devd/omrel-devd"), "--count", "1"]
    return run_all([
        (expect_refused, "a daemon of uid 65534, the bridge as root", bridge, NOBODY + devd),
        (expect_connected, "both as root", bridge, devd, "XDG_CONFIG_HOME"),
        (expect_connected, "the bridge as uid 65534, the daemon as root", NOBODY + bridge, devd,
         "XDG_CONFIG_HOME"),
    ])


def wine(wine_run, win_build):
    devd = [wine_run, os.path.join(win_build, "tools/omrel-devd/omrel-devd.exe"), "--count", "1"]
    work = tempfile.mkdtemp(prefix="owner-")
    try:
        def bridge(config_dir):
            return [wine_run, "--appdata", config_dir, os.path.join(win_build, "omrel-bridge.exe")]
        rc = run_all([(expect_connected, "omrel-bridge.exe and omrel-devd.exe under Wine", bridge,
                       devd, None)])
        # What the lookup saw, in the doctor's words.
        p, out, addr = start_devd(devd)
        try:
            os.makedirs(os.path.join(work, "omrel"), exist_ok=True)
            with open(os.path.join(work, "omrel", "bridge.json"), "w") as f:
                json.dump({"daemon": addr}, f)
            doctor = subprocess.run(
                [wine_run, "--appdata", work, os.path.join(win_build, "omrel-bridge-setup.exe"),
                 "doctor", "--no-start"], capture_output=True, text=True, timeout=PATIENCE)
            line = next((l for l in doctor.stdout.splitlines() if " daemon: " in l), "")
            print(f"doctor under Wine: {line.strip()}")
            if "its owner: " not in line:
                print(f"FAIL the doctor names no owner: {doctor.stdout}{doctor.stderr}")
                rc = 1
        finally:
            stop(p)
        return rc
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "linux":
        sys.exit(linux(sys.argv[2]))
    if len(sys.argv) == 4 and sys.argv[1] == "wine":
        sys.exit(wine(sys.argv[2], sys.argv[3]))
    print(__doc__, file=sys.stderr)
    sys.exit(2)
