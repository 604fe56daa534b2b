#!/usr/bin/python3
"""A minimal daemon for omrel-bridge, on python3-websockets.

It serves the control protocol at ws://ADDR/ws/control (docs/protocol.md):
it answers "hello" and "browser.bridge.attach", hands the session bundles in
a folder (its *.json files, each one JSON object) to the attached bridges as
"browser.session.deliver" events, one every --interval seconds, and logs
every "browser.session.applied" report.

Delivery through the bridge is at most once: a bundle handed over on a
connection that ends before its report arrives is never reported. This
daemon keeps such bundles and hands them over again to the next bridge that
attaches; a report may also come on a later connection than its bundle, and
counts wherever it comes from. Several bridges (browsers, profiles) may be attached at once; each
bundle goes to one of them.

    /usr/bin/python3 daemon.py [--listen 127.0.0.1:9700] [--interval 1] BUNDLES_DIR

Point the bridge at it with {"daemon": "127.0.0.1:9700"} in its bridge.json
(the default address needs no file). Ctrl+C stops it.
"""

import argparse
import asyncio
import ipaddress
import json
import pathlib
import signal
import sys

import websockets

PROTOCOL = 2  # the control protocol version this daemon speaks


def log(*words):
    print(*words, flush=True)


def load_bundles(folder):
    """The *.json files of folder in name order as (handover_id, bundle); a
    bundle without a "handover_id" gets its file's name."""
    bundles = []
    for path in sorted(pathlib.Path(folder).glob("*.json")):
        bundle = json.loads(path.read_text(encoding="utf-8"))
        if not isinstance(bundle, dict):
            raise ValueError("%s: a bundle must be a JSON object" % path)
        handover_id = bundle.get("handover_id") or path.stem
        bundles.append((str(handover_id), bundle))
    if not bundles:
        raise ValueError("no *.json bundles in %s" % folder)
    return bundles


class Daemon:
    def __init__(self, bundles, interval):
        self.interval = interval
        self.known = {handover_id for handover_id, _ in bundles}
        self.total = len(bundles)
        self.applied = set()  # hand-over ids reported applied
        # Bundles not handed over yet, or handed over on a connection that
        # ended before their report came back.
        self.waiting = asyncio.Queue()
        for item in bundles:
            self.waiting.put_nowait(item)

    async def connection(self, ws, path=None):
        # Older websockets pass the path, newer ones keep it on the request.
        path = path or getattr(ws, "path", None) or ws.request.path
        peer = "%s:%d" % ws.remote_address[:2]
        if path != "/ws/control":
            await ws.close(1008, "no such endpoint")
            return
        log("bridge connected from", peer)
        in_flight = {}  # handed over on this connection, not reported yet
        pusher = None
        why = "closed"
        try:
            async for text in ws:
                request = json.loads(text)
                if not isinstance(request, dict):
                    raise ValueError("a request must be a JSON object")
                kind, rid = request.get("type"), request.get("id")
                if kind == "hello":
                    await reply(ws, rid, {"protocol": PROTOCOL})
                elif kind == "browser.bridge.attach":
                    log("bridge %s attached: browser %s, extension %s" % (
                        peer, json.dumps(request.get("browser")), json.dumps(request.get("extension_version"))))
                    await reply(ws, rid, {})
                    if pusher is None:
                        pusher = asyncio.create_task(self.push(ws, peer, in_flight))
                elif kind == "browser.session.applied":
                    self.report(peer, request, in_flight)
                    await reply(ws, rid, {})
                else:
                    await ws.send(json.dumps({"id": rid, "type": "error", "error": {
                        "code": "unknown_request", "message": "unknown request type %s" % json.dumps(kind)}}))
        except websockets.ConnectionClosed as e:
            why = str(e)
        except ValueError as e:
            # A peer that does not speak the protocol: dropped.
            why = "not a control-protocol request: %s" % e
        finally:
            if pusher is not None:
                pusher.cancel()
                await asyncio.gather(pusher, return_exceptions=True)
            for handover_id, bundle in in_flight.items():
                if handover_id not in self.applied:
                    self.waiting.put_nowait((handover_id, bundle))
            log("bridge %s disconnected (%s); %d unreported bundles will be handed over again" % (
                peer, why, len(in_flight)))

    async def push(self, ws, peer, in_flight):
        while True:
            handover_id, bundle = await self.waiting.get()
            if handover_id in self.applied:
                continue  # reported meanwhile, on another connection
            # Noted before the send: if the connection ends from here on,
            # the bundle goes back to the queue.
            in_flight[handover_id] = bundle
            event = dict(bundle, type="event", event="browser.session.deliver", handover_id=handover_id)
            await ws.send(json.dumps(event))
            log("delivered %s to %s" % (handover_id, peer))
            await asyncio.sleep(self.interval)

    def report(self, peer, request, in_flight):
        handover_id = request.get("handover_id")
        in_flight.pop(handover_id, None)
        if handover_id not in self.known or handover_id in self.applied:
            log("report from %s on %s, not a bundle waiting for one" % (peer, json.dumps(handover_id)))
            return
        line = "applied %s: %s items" % (handover_id, request.get("applied"))
        if request.get("error"):
            line += ", error: " + json.dumps(request["error"])
        log(line)
        self.applied.add(handover_id)
        if len(self.applied) == self.total:
            log("all %d bundles reported" % self.total)


async def reply(ws, rid, result):
    await ws.send(json.dumps({"id": rid, "type": "result", "result": result}))


async def main():
    ap = argparse.ArgumentParser(description="A minimal daemon for omrel-bridge.")
    ap.add_argument("--listen", default="127.0.0.1:9700", help="loopback HOST:PORT (port 0: a free one)")
    ap.add_argument("--interval", type=float, default=1.0, help="seconds between deliveries")
    ap.add_argument("bundles", help="folder of *.json session bundles")
    args = ap.parse_args()

    shown, _, port = args.listen.rpartition(":")
    host = shown.strip("[]")
    # The bridge connects to loopback only; nothing else should reach this.
    try:
        loopback = host == "localhost" or ipaddress.ip_address(host).is_loopback
    except ValueError:
        loopback = False
    if not loopback or not port.isdigit():
        sys.exit("daemon.py: --listen wants a loopback HOST:PORT, not %s" % args.listen)
    daemon = Daemon(load_bundles(args.bundles), args.interval)

    stop = asyncio.get_running_loop().create_future()
    for s in (signal.SIGINT, signal.SIGTERM):
        try:
            asyncio.get_running_loop().add_signal_handler(s, stop.cancel)
        except (NotImplementedError, AttributeError):  # Windows: Ctrl+C raises KeyboardInterrupt
            pass
    async with websockets.serve(daemon.connection, host, int(port)) as server:
        address = server.sockets[0].getsockname()
        log("listening on ws://%s:%d/ws/control with %d bundles" % (shown, address[1], daemon.total))
        try:
            await stop
        except asyncio.CancelledError:
            pass
    log("stopped")


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
