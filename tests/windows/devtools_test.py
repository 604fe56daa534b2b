#!/usr/bin/env python3
"""The Windows development tools under Wine, each against its Linux peers.

  devtools_test.py WINE_RUN WIN_BUILD LINUX_BUILD

WINE_RUN is cmake/wine-run.sh, WIN_BUILD the mingw build folder, LINUX_BUILD
a build for this machine (omrel-bridge, omrel-devd and omrel-extsim).

  1. omrel-devd.exe under Wine listens on a free loopback port; the Linux
     omrel-extsim drives the Linux bridge against it. Every sample bundle
     must come back as an "applied" report, and Ctrl+C (SIGINT through
     wine-run.sh) must stop the daemon in order ("stopped", status 0).
  2. The Linux omrel-devd serves omrel-bridge.exe, which omrel-extsim.exe
     starts under Wine on pipes, with %AppData% pointing at the test's
     configuration folder: every bundle must be answered and reported, and
     both must end with status 0 once extsim closes the bridge's input.
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading

SAMPLE_BUNDLES = 3  # omrel-devd's built-in samples
# Generous: programs start slowly under Wine on a busy machine.
PATIENCE = 120


class Output:
    """The lines of a process's standard output, collected by a thread."""

    def __init__(self, proc):
        self.lines = []
        self.cond = threading.Condition()
        self.done = False
        self.thread = threading.Thread(target=self._read, args=(proc.stdout,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in stream:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))
                self.cond.notify_all()
        with self.cond:
            self.done = True
            self.cond.notify_all()

    def wait_for(self, pattern, timeout=PATIENCE):
        rx = re.compile(pattern)
        with self.cond:
            found = self.cond.wait_for(
                lambda: self.done or any(rx.search(l) for l in self.lines), timeout)
            for line in self.lines:
                m = rx.search(line)
                if m:
                    return m
        return None

    def text(self):
        with self.cond:
            return "\n".join(self.lines)


def winpath(path):
    return "Z:" + os.path.realpath(path).replace("/", "\\")


def start(argv):
    return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)


def finish(proc, out, what):
    try:
        status = proc.wait(PATIENCE)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        fail(f"{what} did not end", out)
    out.thread.join(PATIENCE)
    return status


def fail(text, *outputs):
    print("FAIL: " + text, file=sys.stderr)
    for out in outputs:
        print("----\n" + out.text(), file=sys.stderr)
    sys.exit(1)


def applied_reports(out):
    return len(re.findall(r"browser\.session\.applied", out.text()))


def windows_daemon(wine_run, win_build, linux_build, tmp):
    daemon = start([wine_run, os.path.join(win_build, "tools/omrel-devd/omrel-devd.exe"),
                    "--listen", "127.0.0.1:0", "--interval", "1"])
    dout = Output(daemon)
    try:
        m = dout.wait_for(r"listening on ws://(127\.0\.0\.1:\d+)/ws/control")
        if not m:
            fail("omrel-devd.exe did not say where it listens", dout)
        sim = start([os.path.join(linux_build, "tools/omrel-extsim/omrel-extsim"),
                     "--config-dir", os.path.join(tmp, "linux-config"), "--daemon", m.group(1),
                     "--deliveries", str(SAMPLE_BUNDLES), "--ignore-stdin",
                     "--timeout", str(PATIENCE), os.path.join(linux_build, "omrel-bridge")])
        sout = Output(sim)
        status = finish(sim, sout, "omrel-extsim")
        if status != 0:
            fail(f"omrel-extsim against omrel-devd.exe ended with {status}", sout, dout)
        want = f"{SAMPLE_BUNDLES} delivered, {SAMPLE_BUNDLES} answered"
        if want not in sout.text():
            fail(f"omrel-extsim did not report {want!r}", sout, dout)
        # The bridge sends its last report before it ends; the daemon prints
        # it when it reads it.
        if not dout.wait_for(r"disconnected"):
            fail("omrel-devd.exe did not see the bridge go", dout)
        if applied_reports(dout) != SAMPLE_BUNDLES:
            fail(f"omrel-devd.exe printed {applied_reports(dout)} applied reports, "
                 f"not {SAMPLE_BUNDLES}", dout, sout)
    finally:
        if daemon.poll() is None:
            os.kill(daemon.pid, signal.SIGINT)  # wine-run.sh passes it on as Ctrl+C
    status = finish(daemon, dout, "omrel-devd.exe after Ctrl+C")
    if status != 0 or not dout.wait_for(r"^stopped$", 0):
        fail(f"omrel-devd.exe did not stop in order after Ctrl+C (status {status})", dout)
    print(f"omrel-devd.exe under Wine: {SAMPLE_BUNDLES} bundles applied, stopped by Ctrl+C")


def windows_simulator(wine_run, win_build, linux_build, tmp):
    daemon = start([os.path.join(linux_build, "tools/omrel-devd/omrel-devd"),
                    "--listen", "127.0.0.1:0", "--interval", "1"])
    dout = Output(daemon)
    try:
        m = dout.wait_for(r"listening on ws://(127\.0\.0\.1:\d+)/ws/control")
        if not m:
            fail("omrel-devd did not say where it listens", dout)
        config = os.path.join(tmp, "windows-config")
        sim = start([wine_run, os.path.join(win_build, "tools/omrel-extsim/omrel-extsim.exe"),
                     "--config-dir", winpath(config), "--daemon", m.group(1),
                     "--browser", "edge", "--deliveries", str(SAMPLE_BUNDLES),
                     "--ignore-stdin", "--timeout", str(PATIENCE),
                     winpath(os.path.join(win_build, "omrel-bridge.exe"))])
        sout = Output(sim)
        status = finish(sim, sout, "omrel-extsim.exe")
        if status != 0:
            fail(f"omrel-extsim.exe ended with {status}", sout, dout)
        want = f"exit status 0 ({SAMPLE_BUNDLES} delivered, {SAMPLE_BUNDLES} answered)"
        if want not in sout.text():
            fail(f"omrel-extsim.exe did not report {want!r}", sout, dout)
        # The configuration file went where %AppData% pointed the bridge.
        if not os.path.exists(os.path.join(config, "omrel", "bridge.json")):
            fail("omrel-extsim.exe wrote no configuration file under --config-dir", sout)
        if not dout.wait_for(r"disconnected"):
            fail("omrel-devd did not see omrel-bridge.exe go", dout, sout)
        if applied_reports(dout) != SAMPLE_BUNDLES:
            fail(f"omrel-devd printed {applied_reports(dout)} applied reports, "
                 f"not {SAMPLE_BUNDLES}", dout, sout)
        if not re.search(r'"browser":"edge"', sout.text()):
            fail("omrel-extsim.exe did not send the hello it was told to", sout)
    finally:
        if daemon.poll() is None:
            os.kill(daemon.pid, signal.SIGINT)
    if finish(daemon, dout, "omrel-devd") != 0:
        fail("omrel-devd did not stop in order", dout)
    print(f"omrel-extsim.exe under Wine: omrel-bridge.exe delivered {SAMPLE_BUNDLES} bundles")


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    wine_run, win_build, linux_build = sys.argv[1:]
    with tempfile.TemporaryDirectory(prefix="omrel-devtools-") as tmp:
        windows_daemon(wine_run, win_build, linux_build, tmp)
        windows_simulator(wine_run, win_build, linux_build, tmp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
