#!/usr/bin/env python3
"""Every way out of the bridge and of the development tools, many times over.

  exit_paths_test.py bridge [OPTIONS] LAUNCHER [PLAIN_LAUNCHER]
  exit_paths_test.py tools [OPTIONS] [--wine WINE_RUN] DEVD EXTSIM BRIDGE

bridge: LAUNCHER starts the bridge with its standard streams passed through
and its configuration directory taken from $XDG_CONFIG_HOME: the Linux
executable itself, or build/mingw/omrel-bridge-wine (omrel-bridge.exe under
Wine, %AppData% set through cmd). PLAIN_LAUNCHER, a command line, serves the
cases that need no configuration file; under Wine it is "wine-run.sh
omrel-bridge.exe", with no cmd in between, so that the exit status seen here
is the Wine process's own (a process that the Wine server has to kill shows
as killed by SIGKILL). SIGINT sent to the launcher's process reaches the
bridge as its console interrupt (wine-run.sh passes it on as Ctrl+C).

Each case brings the bridge into one state (start-up, waiting for the hello,
connecting, connected, waiting to retry), then does one thing the bridge must
end on, and notes the moment of that event. The run passes when the bridge
has ended within 2 s of the event with the expected status (and, where one is
named, the expected log line). A run still alive after that is a hang: it is
reported, and killed (or, with --keep-hung, left alive for a debugger and its
process id printed). The daemon is played here, by a few lines of WebSocket
server, so that each state can be held as long as the case needs it.

tools: omrel-devd (idle, and while it serves a bridge) ends on Ctrl+C, and
omrel-extsim, driving BRIDGE, ends on Ctrl+C and at the end of its own
standard input; with --wine each runs under WINE_RUN and BRIDGE is the
Windows executable.

Readiness is always an event, never a pause: the bridge's reading of its
configuration file (inotify), a pipe it has started to empty, a handshake
request that arrived, a status frame it wrote or a line a tool printed.
Runs go in parallel (--jobs), the cases interleaved.
"""
import argparse
import base64
import concurrent.futures
import ctypes
import ctypes.util
import faulthandler
import hashlib
import json
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lib"))
from testscript import Failure, read_exact  # noqa: E402

BOUND = 2.0  # seconds from the event to the end of the process
# Reaching a state may take long under Wine on a loaded machine: this bounds
# only the set-up, never the exit.
PATIENCE = 60.0
MIB = 1 << 20


# --- the bridge's configuration file, and knowing it has been read ---------

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
IN_CLOSE_NOWRITE = 0x10


class ConfigRead:
    """Becomes readable once some process has opened and closed the file."""

    def __init__(self, path):
        self.fd = _libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if _libc.inotify_add_watch(self.fd, path.encode(), IN_CLOSE_NOWRITE) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch " + path)

    def wait(self, proc):
        deadline = time.monotonic() + PATIENCE
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or proc.poll() is not None:
                raise Failure("the bridge did not read its configuration")
            if select.select([self.fd], [], [], min(left, 0.5))[0]:
                os.read(self.fd, 4096)
                return

    def close(self):
        os.close(self.fd)


def write_config(root, contents):
    folder = os.path.join(root, "omrel")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "bridge.json")
    with open(path, "w") as f:
        f.write(contents)
    return path


# --- native-messaging frames ------------------------------------------------

def frame(payload):
    return struct.pack("<I", len(payload)) + payload


HELLO = frame(b'{"type":"hello","browser":"chrome"}')


def read_status(fd):
    deadline = time.monotonic() + PATIENCE
    head = read_exact(fd, 4, deadline)
    (n,) = struct.unpack("<I", head)
    if n > 4096:
        # Not a status frame: text from whatever wrote in the bridge's place.
        rest = os.read(fd, 4096) if select.select([fd], [], [], 1)[0] else b""
        raise Failure("not a frame on the bridge's output: %r" % (head + rest))
    return json.loads(read_exact(fd, n, deadline))


# --- the daemon ------------------------------------------------------------

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class Daemon:
    """A loopback listener playing the daemon for one run.

    mode "hold": accepts one connection, reads the handshake request and
    answers nothing; ends() closes that connection and stops listening, so
    every later attempt is refused at once.
    mode "greet": accepts one connection and greets it (handshake, replies to
    hello and attach); push() sends a delivery event; once the bridge has
    ended its stream, it closes the connection.
    mode "drop": closes every connection as soon as it is accepted.
    """

    def __init__(self, mode):
        self.mode = mode
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.conn = None
        self.ready = threading.Event()
        self.error = None
        self.closed = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            if self.mode == "drop":
                while not self.closed:
                    c, _ = self.listener.accept()
                    c.close()
                return
            self.conn, _ = self.listener.accept()
            self.conn.settimeout(PATIENCE)
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = self.conn.recv(4096)
                if not chunk:
                    raise Failure("handshake request cut short")
                request += chunk
            if self.mode == "hold":
                self.ready.set()
                return
            key = next(l.split(b":", 1)[1].strip() for l in request.split(b"\r\n")
                       if l.lower().startswith(b"sec-websocket-key:"))
            accept = base64.b64encode(hashlib.sha1(key + WS_GUID).digest())
            self.conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                              b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept +
                              b"\r\n\r\n")
            for result in ({"protocol": 2}, {}):
                msg = json.loads(self._read_message())
                self.send({"id": msg["id"], "type": "reply", "result": result})
            self.ready.set()
            while self._read_message() is not None:  # applied reports, unread
                pass
            # The bridge has ended its stream: end ours, as a daemon does.
            self.conn.close()
        except (OSError, Failure, StopIteration, ValueError) as e:
            if not self.closed:
                self.error = e
            self.ready.set()

    def _recv(self, n):
        data = b""
        while len(data) < n:
            chunk = self.conn.recv(n - len(data))
            if not chunk:
                raise Failure("the bridge closed the connection")
            data += chunk
        return data

    def _read_message(self):
        try:
            b0, b1 = self._recv(2)
        except Failure:
            return None
        n = b1 & 0x7F
        if n == 126:
            (n,) = struct.unpack(">H", self._recv(2))
        elif n == 127:
            (n,) = struct.unpack(">Q", self._recv(8))
        mask = self._recv(4) if b1 & 0x80 else b"\0\0\0\0"
        payload = bytes(c ^ mask[i % 4] for i, c in enumerate(self._recv(n)))
        return payload

    def send(self, obj):
        payload = json.dumps(obj).encode()
        head = bytes([0x81, len(payload)]) if len(payload) < 126 else \
            bytes([0x81, 126]) + struct.pack(">H", len(payload))
        self.conn.sendall(head + payload)

    def push(self):
        self.send({"type": "event", "event": "browser.session.deliver", "handover_id": "h1"})

    def wait_ready(self, proc):
        deadline = time.monotonic() + PATIENCE
        while not self.ready.wait(0.5):
            if time.monotonic() > deadline or proc.poll() is not None:
                raise Failure("the bridge did not connect")
        if self.error:
            raise Failure("the daemon's side did not get there: %s" % (self.error,))

    def end(self):
        """Closes the connection held and stops listening."""
        self.closed = True
        for s in (self.conn, self.listener):
            if s is not None:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()


# --- one run -----------------------------------------------------------------

class Process:
    """A child on pipes, its standard error (or, for the tools, standard
    output) collected as lines with the time each arrived."""

    def __init__(self, argv, env, lines_from="stderr"):
        self.started = time.monotonic()
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE if lines_from == "stderr"
                                     else subprocess.STDOUT,
                                     env=env, start_new_session=True)
        self.lines = []
        self.ended = False
        self.cond = threading.Condition()
        stream = self.proc.stderr if lines_from == "stderr" else self.proc.stdout
        self.log_thread = threading.Thread(target=self._read_lines, args=(stream,), daemon=True)
        self.log_thread.start()

    def _read_lines(self, stream):
        for raw in stream:
            with self.cond:
                self.lines.append((time.monotonic(), raw.decode("utf-8", "replace").rstrip()))
                self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def wait_line(self, text, timeout=PATIENCE):
        """The time the first line holding text arrived."""
        with self.cond:
            self.cond.wait_for(lambda: self.ended or any(text in l for _, l in self.lines),
                               timeout)
            for t, l in self.lines:
                if text in l:
                    return t
            raise Failure("no line %r" % text)

    def log(self):
        with self.cond:
            return "\n".join(l for _, l in self.lines)

    def report(self):
        """The output, after a line that says whether and how the process ended."""
        status = self.proc.poll() if self.proc is not None else None
        if status is None:
            head = "(still running)"
        elif status < 0:
            head = "(killed by signal %d)" % -status
        else:
            head = "(ended with status %d)" % status
        head += " %.1f s after it was started" % (time.monotonic() - self.started)
        text = head + "\n" + self.log()
        out = self.proc.stdout
        if status is not None and out is not None and not out.closed:
            # What is left unread on its standard output, Wine's cmd's
            # complaint included when it did not start the bridge.
            fd = out.fileno()
            if select.select([fd], [], [], 0)[0]:
                text += "\nunread output: %r" % os.read(fd, 65536)
        return text

    def write(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def close_input(self):
        self.proc.stdin.close()

    def close_output(self):
        self.proc.stdout.close()

    def interrupt(self):
        os.kill(self.proc.pid, signal.SIGINT)

    def kill(self):
        # The launcher alone: wine-run.sh's guard then ends the Wine session.
        try:
            os.kill(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()

    def release(self):
        if self.proc.poll() is None:
            self.kill()
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                if f is not None:
                    f.close()
            except OSError:
                pass


def fill_until_read(bridge, first, payload_size):
    """Writes `first` (a header and the start of its payload) and then more of
    the payload until the pipe is full, and returns once the bridge has taken
    some of it out (so its input pump is running), with the number of payload
    bytes written after `first`. At least one byte of the payload is left."""
    fd = bridge.proc.stdin.fileno()
    os.set_blocking(fd, False)
    chunk = b" " * 4096
    limit = payload_size - (len(first) - 4) - 1
    os.write(fd, first)
    sent = 0
    try:
        while sent < limit:
            try:
                sent += os.write(fd, chunk[:min(len(chunk), limit - sent)])
            except BlockingIOError:
                break
            if sent > 4 * 65536:
                return sent  # more than a pipe holds: the bridge is reading
        deadline = time.monotonic() + PATIENCE
        while not select.select([], [fd], [], 0.5)[1]:
            if time.monotonic() > deadline or bridge.proc.poll() is not None:
                raise Failure("the bridge did not start reading its input")
        return sent
    finally:
        os.set_blocking(fd, True)


def finish(proc, at, want_status, want_line, keep_hung):
    """Waits for the end of the run whose event happened at `at`."""
    try:
        status = proc.proc.wait(max(0.0, at + BOUND - time.monotonic()))
    except subprocess.TimeoutExpired:
        detail = "still running %.1f s after the event; output:\n%s" % (
            time.monotonic() - at, proc.log())
        if keep_hung:
            detail += "\nleft running: launcher pid %d" % proc.proc.pid
            proc.proc = None
        return "hang", detail
    took = time.monotonic() - at
    proc.log_thread.join(PATIENCE)
    if status != want_status:
        return "fail", "not status %d; output:\n%s" % (want_status, proc.report())
    if want_line is not None and want_line not in proc.log():
        return "fail", "no line %r; output:\n%s" % (want_line, proc.report())
    return "ok", "%.3f" % took


# Under Wine on a loaded machine a program now and then does not start: cmd
# does not find it, omrel-extsim's CreateProcess of the bridge fails, or the
# launcher ends with status 1 before anything is printed (neither the bridge
# nor a tool ends with a non-zero status without a line). The program under
# test never ran, so the run is made again (at most twice) and counted.
NOT_STARTED = re.compile(r"as an internal or external command"
                         r"|omrel-extsim: start [^\n]*: internal error"
                         r"|^\(ended with status [1-9][0-9]*\) [0-9.]+ s after it was started\n"
                         r"(\nunread output: b'')?$")


# --- the bridge's table ------------------------------------------------------

# Each case: state, event, expected status, log line expected (or None).
CASES = [
    ("start", "no-config-dir", 1, "find the user config directory: "),
    ("start", "config-not-json", 1, "bridge.json"),
    ("start", "config-not-loopback", 1, "is not a loopback host"),
    ("hello", "eof", 0, None),
    ("hello", "not-hello", 1, "the first message from the extension must be hello"),
    ("hello", "huge", 1, "native messaging frame is larger than 1 MiB (4294967295 bytes announced)"),
    ("hello", "eof-in-frame", 1, "unexpected EOF"),
    ("hello", "interrupt", 0, None),
    ("connecting", "eof", 0, None),
    ("connecting", "huge", 0, None),
    ("connecting", "interrupt", 0, None),
    ("connecting", "stdout-closed", 0, None),
    ("connected", "eof", 0, None),
    ("connected", "eof-in-frame", 0, "native messaging input ended: unexpected EOF"),
    ("connected", "huge", 0, "native messaging input ended: native messaging frame is larger"),
    ("connected", "interrupt", 0, None),
    ("connected", "stdout-closed", 0, None),
    ("retry", "eof", 0, None),
    ("retry", "huge", 0, None),
    ("retry", "interrupt", 0, None),
]

# The cases that read no configuration file: the plain launcher runs them.
NEEDS_NO_CONFIG = {("hello", "not-hello"), ("hello", "huge"), ("hello", "eof-in-frame")}

HUGE_HEADER = b"\xff\xff\xff\xff"
CUT_FRAME = struct.pack("<I", 10) + b'{"ty'


def run_bridge_case(launchers, case, keep_hung):
    """Returns (outcome, detail): outcome is "ok", "hang" or "fail"."""
    state, event, want_status, want_line = case
    tmp = tempfile.mkdtemp(prefix="omrel-exit-")
    env = dict(os.environ, XDG_CONFIG_HOME=tmp)
    argv = launchers[1] if (state, event) in NEEDS_NO_CONFIG else launchers[0]
    daemon = None
    watch = None
    bridge = None
    try:
        if state == "start":
            if event == "no-config-dir":
                env["XDG_CONFIG_HOME"] = ""
                env.pop("HOME", None)
            elif event == "config-not-json":
                write_config(tmp, '{"daemon":')
            else:
                write_config(tmp, '{"daemon":"example.com:80"}')
        elif (state, event) not in NEEDS_NO_CONFIG:
            mode = {"connecting": "hold", "connected": "greet"}.get(state, "drop")
            daemon = Daemon(mode)
            path = write_config(tmp, json.dumps({"daemon": daemon.address}))
            if (state, event) == ("hello", "eof"):
                watch = ConfigRead(path)

        bridge = Process(argv, env)
        out = bridge.proc.stdout.fileno()

        # Into the state, then the event; `at` is when the event happened.
        if state == "start":
            at = bridge.wait_line(want_line)
        elif state == "hello":
            if event == "eof":
                watch.wait(bridge.proc)
                at = time.monotonic()
                bridge.close_input()
            elif event == "interrupt":
                # A hello padded to 1 MiB: once the pump has taken part of it,
                # Ctrl+C, then the rest; the frame may still be taken as the
                # hello, the attempt then fails at once and the run ends.
                body = b'{"type":"hello"}'
                sent = fill_until_read(bridge, struct.pack("<I", MIB) + body, MIB)
                bridge.interrupt()
                at = time.monotonic()
                bridge.write(b" " * (MIB - len(body) - sent))
            else:
                first = {"not-hello": frame(b'{"type":"applied"}'), "huge": HUGE_HEADER,
                         "eof-in-frame": CUT_FRAME}[event]
                bridge.write(first)
                if event == "eof-in-frame":
                    bridge.close_input()
                at = bridge.wait_line(want_line)
        else:
            bridge.write(HELLO)
            if state == "connecting":
                daemon.wait_ready(bridge.proc)
            else:
                status = read_status(out)
                if status.get("connected") != (state == "connected"):
                    raise Failure("unexpected status %r" % status)
            if event == "eof":
                bridge.close_input()
            elif event == "eof-in-frame":
                bridge.write(CUT_FRAME)
                bridge.close_input()
            elif event == "huge":
                bridge.write(HUGE_HEADER)
            elif event == "interrupt":
                bridge.interrupt()
            elif event == "stdout-closed":
                bridge.close_output()
            at = time.monotonic()
            if state == "connecting":
                daemon.end()  # the attempt fails now: the bridge acts on the event
                at = time.monotonic()
            elif event == "stdout-closed":
                daemon.push()
                at = time.monotonic()
        outcome = finish(bridge, at, want_status, want_line, keep_hung)
        if outcome[0] == "hang" and keep_hung:
            bridge = None
        return outcome
    except (Failure, OSError) as e:
        return "fail", "%s; output:\n%s" % (e, bridge.report() if bridge else "")
    finally:
        if bridge is not None and bridge.proc is not None:
            bridge.release()
        if daemon is not None:
            daemon.end()
        if watch is not None:
            watch.close()
        subprocess.run(["rm", "-rf", tmp])


# --- the tools' table ----------------------------------------------------------

TOOL_CASES = [
    ("devd", "interrupt-idle"),
    ("devd", "interrupt-serving"),
    ("extsim", "interrupt"),
    ("extsim", "eof"),
]


def greet_devd(address):
    """Connects to omrel-devd as a bridge would, greets it and waits for its
    first delivery; returns the socket, which the caller closes."""
    s = socket.create_connection(address.split(":"), timeout=PATIENCE)
    key = base64.b64encode(os.urandom(16))
    s.sendall(b"GET /ws/control HTTP/1.1\r\nHost: " + address.encode() +
              b"\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
              b"\r\nSec-WebSocket-Version: 13\r\nUpgrade: websocket\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            raise Failure("omrel-devd refused the handshake")
        head += chunk
    rest = head.split(b"\r\n\r\n", 1)[1]
    for i, req in enumerate(({"type": "hello", "protocols": [2], "client": "omrel-bridge"},
                             {"type": "browser.bridge.attach", "browser": "chrome",
                              "extension_version": "", "user_agent": ""}), 1):
        req["id"] = i
        payload = json.dumps(req).encode()
        mask = os.urandom(4)
        s.sendall(bytes([0x81, 0x80 | len(payload)]) + mask +
                  bytes(c ^ mask[j % 4] for j, c in enumerate(payload)))
    # The two replies and the first delivery: three text frames.
    got = rest
    frames = 0
    while frames < 3:
        while len(got) < 2 or len(got) < 2 + _frame_length(got):
            chunk = s.recv(65536)
            if not chunk:
                raise Failure("omrel-devd closed the connection")
            got += chunk
        n = _frame_length(got)
        got = got[2 + n:] if n < 126 else got[4 + n:] if n < 65536 else got[10 + n:]
        frames += 1
    return s


def _frame_length(buf):
    n = buf[1] & 0x7F
    if n == 126:
        return struct.unpack(">H", buf[2:4])[0] if len(buf) >= 4 else 1 << 30
    if n == 127:
        return struct.unpack(">Q", buf[2:10])[0] if len(buf) >= 10 else 1 << 62
    return n


def tool_path(path, wine):
    if not wine:
        return path
    return "Z:" + os.path.realpath(path).replace("/", "\\")


def run_tool_case(tools, case, keep_hung):
    tool, event = case
    wine, devd, extsim, bridge_exe = tools
    prefix = [wine] if wine else []
    tmp = tempfile.mkdtemp(prefix="omrel-exit-")
    proc = None
    daemon = None
    conn = None
    try:
        if tool == "devd":
            proc = Process(prefix + [devd, "--listen", "127.0.0.1:0", "--interval", "0.2",
                                     "--count", "0"], os.environ, lines_from="stdout")
            proc.wait_line("listening on ws://")
            if event == "interrupt-serving":
                m = proc.log().split("ws://", 1)[1].split("/", 1)[0]
                conn = greet_devd(m)
            proc.interrupt()
            at = time.monotonic()
            outcome = finish(proc, at, 0, "stopped", keep_hung)
        else:
            daemon = Daemon("greet")
            proc = Process(prefix + [extsim, "--config-dir", tool_path(tmp, wine), "--daemon",
                                     daemon.address, "--no-answer",
                                     tool_path(bridge_exe, wine)],
                           os.environ, lines_from="stdout")
            proc.wait_line("<- status connected")
            if event == "eof":
                proc.close_input()
            else:
                proc.interrupt()
            at = time.monotonic()
            outcome = finish(proc, at, 0, "bridge exited: exit status 0", keep_hung)
        if outcome[0] == "hang" and keep_hung:
            proc = None
        return outcome
    except (Failure, OSError) as e:
        return "fail", "%s; output:\n%s" % (e, proc.report() if proc else "")
    finally:
        if conn is not None:
            conn.close()
        if proc is not None and proc.proc is not None:
            proc.release()
        if daemon is not None:
            daemon.end()
        subprocess.run(["rm", "-rf", tmp])


# --- running a table -----------------------------------------------------------

def run_table(name_of, cases, run_one, runs, jobs):
    results = {name_of(c): [] for c in cases}
    restarts = 0
    start = time.monotonic()

    def one(c):
        nonlocal restarts
        for _ in range(3):
            outcome, detail = run_one(c)
            if outcome == "ok" or not NOT_STARTED.search(detail.split("output:\n", 1)[-1]):
                return outcome, detail
            restarts += 1
        return outcome, detail

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        pending = {}
        # Interleaved, so that the runs of one case meet different neighbours.
        for _ in range(runs):
            for c in cases:
                pending[pool.submit(one, c)] = c
        for f in concurrent.futures.as_completed(pending):
            c = pending[f]
            outcome, detail = f.result()
            results[name_of(c)].append((outcome, detail))
            if outcome != "ok":
                print("%s %s: %s" % (outcome.upper(), name_of(c), detail), file=sys.stderr)

    bad = 0
    print("%-28s %5s %5s %5s %9s" % ("case", "runs", "hangs", "fails", "slowest"))
    for name, rs in results.items():
        hangs = sum(1 for o, _ in rs if o == "hang")
        fails = sum(1 for o, _ in rs if o == "fail")
        times = sorted(float(d) for o, d in rs if o == "ok")
        bad += hangs + fails
        if os.environ.get("OMREL_EXIT_TIMES"):
            print("%s: %s" % (name, " ".join("%.3f" % t for t in times)), file=sys.stderr)
        print("%-28s %5d %5d %5d %9s" % (name, len(rs), hangs, fails,
                                          "%.3f s" % max(times) if times else "-"))
    print("%d runs in %.0f s with %d jobs (%d made again: the program did not "
          "start), load average %s" % (
              sum(len(r) for r in results.values()), time.monotonic() - start, jobs, restarts,
              " ".join("%.2f" % x for x in os.getloadavg())))
    return 1 if bad else 0


def main():
    # A stuck driver says where it is stuck: kill -USR1 prints every thread.
    faulthandler.register(signal.SIGUSR1, all_threads=True)
    # Every wait is bounded; should the driver itself ever stick, it ends
    # with every thread's stack instead of holding up CI.
    faulthandler.dump_traceback_later(20 * 60, exit=True)
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("table", choices=["bridge", "tools"])
    p.add_argument("--runs", type=int, default=None,
                   help="runs of each case (default 50 for the bridge, 20 for the tools)")
    p.add_argument("--jobs", type=int, default=os.cpu_count())
    p.add_argument("--only", action="append", help="run only this case (state/event)")
    p.add_argument("--keep-hung", action="store_true")
    p.add_argument("--wine", help="tools: run them under this launcher (wine-run.sh)")
    p.add_argument("programs", nargs="+")
    args = p.parse_args()

    def name_of(c):
        return "%s/%s" % (c[0], c[1])

    if args.table == "bridge":
        if len(args.programs) not in (1, 2):
            p.error("bridge needs LAUNCHER [PLAIN_LAUNCHER]")
        launchers = [args.programs[0].split(), args.programs[-1].split()]
        cases, runs = CASES, args.runs or 50
        run_one = lambda c: run_bridge_case(launchers, c, args.keep_hung)  # noqa: E731
    else:
        if len(args.programs) != 3:
            p.error("tools needs DEVD EXTSIM BRIDGE")
        tools = [args.wine] + args.programs
        cases, runs = TOOL_CASES, args.runs or 20
        run_one = lambda c: run_tool_case(tools, c, args.keep_hung)  # noqa: E731
    cases = [c for c in cases if not args.only or name_of(c) in args.only]
    return run_table(name_of, cases, run_one, runs, args.jobs)


if __name__ == "__main__":
    sys.exit(main())
