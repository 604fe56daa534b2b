#!/usr/bin/python3
# The host omrel-try registers for the browser: runs the real omrel-bridge
# (OMREL_TRY_BRIDGE) with the browser's arguments and passes every byte
# between the two unchanged, while it tells omrel-try, through the FIFO named
# in OMREL_TRY_EVENTS, each native-messaging frame in either direction, each
# line the bridge writes to standard error, and the bridge's start and exit.
#
# The browser may signal this process when it gives up on the host; the
# signal is noted and the tap keeps waiting for the bridge, so that the
# status reported is the bridge's own.
import json
import os
import signal
import struct
import subprocess
import sys
import threading

BRIDGE = os.environ["OMREL_TRY_BRIDGE"]
EVENTS = os.environ["OMREL_TRY_EVENTS"]
# The largest frame shown in full; longer ones are cut (one event stays below
# the size a FIFO writes at once).
SHOWN = 2000
# A header announcing more than this is not decoded: the bytes are passed on
# as they come (the bridge refuses such a frame itself).
MAX_FRAME = 1 << 20

lock = threading.Lock()


def report(event):
    line = (json.dumps(event) + "\n").encode()
    with lock:
        try:
            fd = os.open(EVENTS, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            return  # omrel-try is gone: nobody to tell
        try:
            os.write(fd, line)
        except OSError:
            pass
        finally:
            os.close(fd)


def read_exact(f, n):
    data = b""
    while len(data) < n:
        chunk = f.read(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def relay(src, dst, direction):
    """Frames from src to dst, each told; at the end of src, dst is closed."""
    try:
        while True:
            header = read_exact(src, 4)
            if header:
                dst.write(header)
            if len(header) < 4:
                break
            (n,) = struct.unpack("<I", header)
            if n > MAX_FRAME:
                report({"event": "frame", "dir": direction, "bytes": n, "text": None})
                while True:
                    chunk = src.read1(65536)
                    if not chunk:
                        return
                    dst.write(chunk)
                    dst.flush()
            payload = read_exact(src, n)
            dst.write(payload)
            dst.flush()
            text = payload.decode("utf-8", "replace")
            report({"event": "frame", "dir": direction, "bytes": n, "text": text[:SHOWN],
                    "cut": len(text) > SHOWN})
            if len(payload) < n:
                break
    except (BrokenPipeError, OSError):
        pass
    finally:
        try:
            dst.close()
        except OSError:
            pass


signals = []
for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(s, lambda n, _: signals.append(n))

bridge = subprocess.Popen([BRIDGE] + sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
report({"event": "start", "pid": bridge.pid, "args": sys.argv[1:]})
into = threading.Thread(target=relay, args=(sys.stdin.buffer, bridge.stdin, "in"), daemon=True)
out = threading.Thread(target=relay, args=(bridge.stdout, sys.stdout.buffer, "out"))
into.start()
out.start()
for raw in iter(bridge.stderr.readline, b""):
    line = raw.decode("utf-8", "replace").rstrip("\n")
    report({"event": "stderr", "line": line[:SHOWN]})
    try:
        sys.stderr.buffer.write(raw)
        sys.stderr.flush()
    except OSError:
        pass
status = bridge.wait()
out.join()
report({"event": "exit", "pid": bridge.pid, "status": status, "signals_to_tap": signals})
sys.exit(status if status >= 0 else 128 - status)
