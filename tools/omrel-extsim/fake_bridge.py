#!/usr/bin/python3
"""A stand-in for omrel-bridge in omrel-extsim's tests.

It speaks native-messaging frames on its standard streams like the bridge
and follows a script named by its first argument; everything it receives is
reported on standard error, one "got ..." line per frame.
"""
import json
import os
import signal
import struct
import sys

inp = sys.stdin.buffer
out = sys.stdout.buffer


def read_frame():
    header = inp.read(4)
    if len(header) < 4:
        return None
    (n,) = struct.unpack("<I", header)
    return inp.read(n)


def write_frame(obj):
    payload = json.dumps(obj, separators=(",", ":"), sort_keys=True).encode()
    out.write(struct.pack("<I", len(payload)) + payload)
    out.flush()


def log(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def got():
    frame = read_frame()
    if frame is not None:
        log("got " + frame.decode(errors="replace"))
    return frame


def until_eof():
    while got() is not None:
        pass


mode = sys.argv[1]
if mode == "conversation":
    got()  # the hello
    write_frame({"connected": True, "type": "status"})
    write_frame({"handover_id": "a", "items": [1, 2, 3], "type": "deliver"})
    got()
    write_frame({"handover_id": "b", "tabs": [1, 2], "type": "deliver"})
    got()
    write_frame({"connected": False, "reason": "websocket: close 1001 (going away)", "type": "status"})
    write_frame({"type": "surprise", "n": 1})
    out.write(b"\x02\x00\x00\x00{}")  # a frame that is no message of the bridge's
    out.flush()
    sys.stderr.write("omrel-bridge: a last line without its end")
    sys.exit(3)
elif mode == "deliver":
    got()
    for i in range(int(sys.argv[2])):
        write_frame({"handover_id": "h%d" % i, "items": list(range(i)), "type": "deliver"})
    until_eof()
    log("input ended")
elif mode == "echo":
    until_eof()
    log("input ended")
elif mode == "env":
    config = os.environ.get("XDG_CONFIG_HOME", "")
    log("config dir " + config)
    with open(os.path.join(config, "omrel", "bridge.json")) as f:
        log("config file " + f.read().strip())
    until_eof()
elif mode == "die":
    got()
    os.kill(os.getpid(), signal.SIGKILL)
elif mode == "garbled":
    got()
    out.write(b"\xff\xff\xff\xff" + b"x" * 100000)  # an impossible frame, then more output
    out.flush()
    until_eof()
    log("input ended")
