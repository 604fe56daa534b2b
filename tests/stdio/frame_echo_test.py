#!/usr/bin/python3
"""Checks that frames pass through the platform's standard streams byte for
byte, in both directions, and that standard error gets log lines exactly as
written (a line feed, no carriage return): frame-echo is started with pipes on
its standard streams, fed frames that hold every byte value (line feed,
carriage return, Ctrl+Z and NUL among them), and its output compared with its
input.

    frame_echo_test.py [LAUNCHER...] FRAME-ECHO

LAUNCHER is what runs the program (cmake/wine-run.sh for the Windows build).
"""
import struct
import subprocess
import sys

PATIENCE = 120  # seconds; Wine on a loaded machine is slow to start


def frame(payload: bytes) -> bytes:
    return struct.pack("<I", len(payload)) + payload


def main() -> int:
    command = sys.argv[1:]
    if not command:
        print(__doc__, file=sys.stderr)
        return 2
    payloads = [
        b"\n",
        b"\r\n",
        b"\x1a",
        b"\x00",
        b"a\nb\r\nc\rd\x1ae\x00f",
        b"",
        bytes(range(256)) * 4,
        # A large frame: a pipe takes it in pieces, and the reader must not
        # stop at a 0x1A or a line end within it.
        (b"\r\n\x1a\x00" + bytes(range(256))) * 4000,
    ]
    stdin = b"".join(frame(p) for p in payloads)
    want_out = stdin
    want_err = b"".join(b"omrel-bridge: echoed %d bytes\n" % len(p) for p in payloads)

    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        # Writes the input and reads both outputs at the same time, so that
        # neither side can block the other on a full pipe.
        out, err = proc.communicate(input=stdin, timeout=PATIENCE)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        print("frame-echo did not finish in %d s" % PATIENCE, file=sys.stderr)
        return 1

    failed = False
    if proc.returncode != 0:
        print("exit status %d, want 0" % proc.returncode, file=sys.stderr)
        failed = True
    if out != want_out:
        at = next((i for i, (a, b) in enumerate(zip(out, want_out)) if a != b),
                  min(len(out), len(want_out)))
        print("standard output differs from the input at byte %d (%d bytes, want %d): %r"
              % (at, len(out), len(want_out), out[max(0, at - 8):at + 8]), file=sys.stderr)
        failed = True
    if err != want_err:
        print("standard error %r, want %r" % (err[:200], want_err[:200]), file=sys.stderr)
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
