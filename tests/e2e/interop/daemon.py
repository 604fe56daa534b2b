#!/usr/bin/python3
"""A daemon for the bridge's interop tests, on Debian's python3-websockets.

It serves the control endpoint on a free loopback port and is driven by the
test over its standard streams, one JSON object per line (the same protocol
as node/daemon.js):

  out {"ev":"listening","port":P}           once, when it accepts connections
  out {"ev":"connected","path":"/ws/control"}
  out {"ev":"message","binary":B,"size":N,"sha1":H[,"text":T]}   every message
      received (text only up to 1 MiB)
  out {"ev":"greeted"}                      after answering hello and attach
  out {"ev":"pong","data":D}                a pong answering our ping
  out {"ev":"closed","code":C,"reason":R}   the connection ended: the peer's
      close code (1006 when it sent none)

  in {"op":"send","text":T,"pad":N,"suffix":S,"fragment":K,"binary":B}
      sends T + N "x" + S as one message; with K > 0 as fragments of K bytes
      (this library ends a fragmented message with an empty final frame)
  in {"op":"ping","data":D}
  in {"op":"close","code":C,"reason":R}     starts the closing handshake
  in {"op":"drop"}                          closes the TCP connection at once
  in {"op":"quit"}

Commands go to the newest connection. With --echo the daemon does not answer
hello and attach (for driving ws-echo-client).
"""

import asyncio
import hashlib
import json
import sys
import threading

import websockets

MAX_TEXT = 1 << 20


def emit(**ev):
    sys.stdout.write(json.dumps(ev) + "\n")
    sys.stdout.flush()


class Daemon:
    def __init__(self, echo):
        self.echo = echo
        self.conn = None
        self.conn_ready = None  # asyncio.Event, set while a connection is current

    async def handler(self, ws, path):
        self.conn = ws
        self.conn_ready.set()
        emit(ev="connected", path=path)
        try:
            async for msg in ws:
                data = msg.encode() if isinstance(msg, str) else msg
                ev = {"binary": not isinstance(msg, str), "size": len(data),
                      "sha1": hashlib.sha1(data).hexdigest()}
                if len(data) <= MAX_TEXT:
                    ev["text"] = data.decode("utf-8", "replace")
                emit(ev="message", **ev)
                if not self.echo:
                    await self.answer(ws, msg)
        except websockets.ConnectionClosed:
            pass
        emit(ev="closed", code=ws.close_code, reason=ws.close_reason or "")
        if self.conn is ws:
            self.conn = None
            self.conn_ready.clear()

    async def answer(self, ws, msg):
        try:
            req = json.loads(msg)
        except ValueError:
            return
        if not isinstance(req, dict):
            return
        if req.get("type") == "hello":
            await ws.send(json.dumps({"id": req["id"], "type": "result", "result": {"protocol": 2}}))
        elif req.get("type") == "browser.bridge.attach":
            await ws.send(json.dumps({"id": req["id"], "type": "result", "result": {}}))
            emit(ev="greeted")

    async def command(self, cmd):
        op = cmd.get("op")
        if op == "quit":
            return False
        await self.conn_ready.wait()
        ws = self.conn
        if op == "send":
            msg = cmd.get("text", "") + "x" * cmd.get("pad", 0) + cmd.get("suffix", "")
            data = msg.encode() if cmd.get("binary") else msg
            k = cmd.get("fragment", 0)
            try:
                if k > 0:
                    await ws.send([data[i:i + k] for i in range(0, len(data), k)])
                else:
                    await ws.send(data)
            except websockets.ConnectionClosed:
                pass
        elif op == "ping":
            data = cmd.get("data", "")
            try:
                waiter = await ws.ping(data)
            except websockets.ConnectionClosed:
                return True

            async def report():
                try:
                    await waiter
                    emit(ev="pong", data=data)
                except (websockets.ConnectionClosed, asyncio.CancelledError):
                    pass
            asyncio.ensure_future(report())
        elif op == "close":
            asyncio.ensure_future(ws.close(cmd.get("code", 1000), cmd.get("reason", "")))
        elif op == "drop":
            ws.transport.abort()
        return True

    async def main(self):
        self.conn_ready = asyncio.Event()
        loop = asyncio.get_running_loop()
        commands = asyncio.Queue()

        def read_stdin():
            for line in sys.stdin:
                if line.strip():
                    loop.call_soon_threadsafe(commands.put_nowait, json.loads(line))
            loop.call_soon_threadsafe(commands.put_nowait, {"op": "quit"})
        threading.Thread(target=read_stdin, daemon=True).start()

        async with websockets.serve(self.handler, "127.0.0.1", 0, max_size=None,
                                    max_queue=None, ping_interval=None, compression=None,
                                    close_timeout=5) as server:
            emit(ev="listening", port=server.sockets[0].getsockname()[1])
            while await self.command(await commands.get()):
                pass


if __name__ == "__main__":
    asyncio.run(Daemon("--echo" in sys.argv[1:]).main())
