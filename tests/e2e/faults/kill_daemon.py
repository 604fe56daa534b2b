#!/usr/bin/python3
"""A daemon that stops at a chosen stage of a connection, for the tests that
SIGKILL the daemon there: kill_daemon.py STAGE, where STAGE is

  handshake  the request was read and half of the 101 response sent
  greeting   the handshake is done and the bridge's hello was read
  frame      the bridge is greeted and half of a delivery frame was sent

It prints {"ev":"listening","port":P} when it listens and {"ev":"ready"} once
it has reached the stage, then waits to be killed.
"""

import base64
import hashlib
import json
import socket
import struct
import sys
import time

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def emit(**ev):
    sys.stdout.write(json.dumps(ev) + "\n")
    sys.stdout.flush()


def read_exact(conn, n, buf):
    while len(buf) < n:
        chunk = conn.recv(65536)
        if not chunk:
            raise EOFError
        buf += chunk
    return buf


def read_message(conn, buf):
    """Reads one client frame (masked, unfragmented); returns (payload, rest)."""
    buf = read_exact(conn, 2, buf)
    n = buf[1] & 0x7F
    at = 2
    if n == 126:
        buf = read_exact(conn, 4, buf)
        n = struct.unpack(">H", buf[2:4])[0]
        at = 4
    elif n == 127:
        buf = read_exact(conn, 10, buf)
        n = struct.unpack(">Q", buf[2:10])[0]
        at = 10
    buf = read_exact(conn, at + 4 + n, buf)
    key = buf[at:at + 4]
    payload = bytes(b ^ key[i % 4] for i, b in enumerate(buf[at + 4:at + 4 + n]))
    return payload, buf[at + 4 + n:]


def frame(payload, opcode=1):
    n = len(payload)
    if n <= 125:
        head = bytes([0x80 | opcode, n])
    elif n <= 0xFFFF:
        head = bytes([0x80 | opcode, 126]) + struct.pack(">H", n)
    else:
        head = bytes([0x80 | opcode, 127]) + struct.pack(">Q", n)
    return head + payload


def main():
    stage = sys.argv[1]
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    emit(ev="listening", port=srv.getsockname()[1])
    conn, _ = srv.accept()
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += conn.recv(65536)
    head, buf = buf.split(b"\r\n\r\n", 1)
    key = [l.split(b":", 1)[1].strip() for l in head.split(b"\r\n")
           if l.lower().startswith(b"sec-websocket-key:")][0]
    accept = base64.b64encode(hashlib.sha1(key + GUID.encode()).digest())
    response = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    if stage == "handshake":
        conn.sendall(response[:len(response) // 2])
    else:
        conn.sendall(response)
        hello, buf = read_message(conn, buf)
        if stage == "frame":
            req = json.loads(hello)
            conn.sendall(frame(json.dumps({"id": req["id"], "type": "result",
                                           "result": {"protocol": 2}}).encode()))
            attach, buf = read_message(conn, buf)
            req = json.loads(attach)
            conn.sendall(frame(json.dumps({"id": req["id"], "type": "result",
                                           "result": {}}).encode()))
            bundle = frame(json.dumps({"type": "event", "event": "browser.session.deliver",
                                       "handover_id": "half", "pad": "x" * 5000}).encode())
            conn.sendall(bundle[:len(bundle) // 2])
    emit(ev="ready")
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
