#!/usr/bin/python3
"""Keeps docs/schema/omrel.schema.json and the bridge from drifting apart,
with a real validator (Debian's python3-jsonschema, JSON Schema 2020-12):

  1. the schema is a valid 2020-12 schema;
  2. every example of docs/schema/examples/applied.json is accepted or
     refused by the "applied" schema as the table says, and the real bridge
     (BRIDGE), relaying to a daemon played here, passes on to the daemon
     exactly the accepted ones, as requests the "appliedRequest" schema
     accepts;
  3. with --records DIR, every frame and request the end-to-end tests read
     from the bridge (tests/e2e with OMREL_E2E_RECORD=DIR) is valid: frames
     against "toExtension", requests against "bridgeRequest".

Numbers are read as they are written: a number with a fraction or an
exponent is a decimal, never an integer, as the bridge reads it.

Usage: schema_test.py BRIDGE [--records DIR]
"""

import argparse
import asyncio
import decimal
import glob
import json
import os
import struct
import subprocess
import sys
import tempfile

import jsonschema
import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "lib"))
from testscript import Failure, run_main  # noqa: E402
SCHEMA = os.path.join(ROOT, "docs", "schema", "omrel.schema.json")
EXAMPLES = os.path.join(ROOT, "docs", "schema", "examples", "applied.json")
TIMEOUT = 30


def parse(text):
    """text as the bridge reads it: numbers with a fraction or exponent are
    decimals, not integers. None when it is not one JSON value."""
    try:
        return json.loads(text, parse_float=decimal.Decimal)
    except ValueError:
        return None


def validator(schema, name):
    """A validator for the $defs entry name of the schema."""
    root = {"$schema": schema["$schema"], "$defs": schema["$defs"], "$ref": "#/$defs/" + name}
    return jsonschema.Draft202012Validator(root)


def errors_of(v, text):
    value = parse(text)
    if value is None:
        return ["not JSON"]
    return [e.message for e in v.iter_errors(value)]


def check_table(schema, examples):
    applied = validator(schema, "applied")
    faults = []
    for ex in examples:
        errs = errors_of(applied, ex["message"])
        if bool(not errs) != ex["accepted"]:
            faults.append("the schema %s %s (%s)%s" % ("refuses" if errs else "accepts", ex["message"],
                                                      ex.get("why", ""), ": " + "; ".join(errs) if errs else ""))
    return faults


# Daemon messages as the bridge reads them: (the $defs entry, the message,
# whether it is one).
DAEMON_MESSAGES = [
    ("helloReply", '{"id":1,"type":"result","result":{"protocol":2}}', True),
    ("helloReply", '{"id":1,"type":"result","result":{"protocol":1}}', False),
    ("helloReply", '{"id":1,"type":"result","result":{"protocol":2},"error":{"code":"c","message":"m"}}', False),
    ("successReply", '{"id":2,"type":"result","result":{"attached":true}}', True),
    ("successReply", '{"id":2,"type":"error"}', False),
    ("errorReply", '{"id":1,"type":"error"}', True),
    ("errorReply", '{"id":1,"type":"result","error":{"code":"E","message":"M"}}', True),
    ("daemonMessage", '{"id":"1","type":"result"}', False),
    ("daemonMessage", '{"id":1.0,"type":"result"}', False),
    ("daemonMessage", '{"ID":3,"Type":"result","result":null}', True),
    ("deliverEvent", '{"type":"event","event":"browser.session.deliver","handover_id":"h1","items":[1]}', True),
    ("deliverEvent", '{"type":"event","event":"browser.session.deliver","handover_id":1}', True),
    ("deliverEvent", '{"type":"event","event":"browser.session.other","handover_id":"h1"}', False),
]


def check_daemon_messages(schema):
    faults = []
    for name, text, valid in DAEMON_MESSAGES:
        errs = errors_of(validator(schema, name), text)
        if bool(not errs) != valid:
            faults.append("%s %s %s" % (name, "refuses" if errs else "accepts", text))
    return faults


def frame(payload):
    data = payload.encode()
    return struct.pack("<I", len(data)) + data


async def relay_table(bridge, examples):
    """Runs the bridge against a daemon played here, sends it a hello, every
    example and a last good report, and returns (requests the daemon got
    after the greeting, frames the bridge wrote)."""
    requests, greeted, done = [], asyncio.Event(), asyncio.Event()

    async def daemon(ws, *_path):
        try:
            await serve(ws)
        except websockets.ConnectionClosed:
            pass  # the bridge ends a connection by closing it

    async def serve(ws):
        async for text in ws:
            msg = json.loads(text)
            if msg.get("type") == "hello":
                await ws.send(json.dumps({"id": msg["id"], "type": "result", "result": {"protocol": 2}}))
            elif msg.get("type") == "browser.bridge.attach":
                await ws.send(json.dumps({"id": msg["id"], "type": "result", "result": {}}))
                greeted.set()
            else:
                requests.append(text)
                if msg.get("handover_id") == "end-of-table":
                    done.set()

    async with websockets.serve(daemon, "127.0.0.1", 0) as server:
        port = server.sockets[0].getsockname()[1]
        config = tempfile.mkdtemp(prefix="omrel-schema-test-")
        os.makedirs(os.path.join(config, "omrel"))
        with open(os.path.join(config, "omrel", "bridge.json"), "w") as f:
            json.dump({"daemon": "127.0.0.1:%d" % port}, f)
        env = dict(os.environ, XDG_CONFIG_HOME=config, HOME=config)
        proc = await asyncio.create_subprocess_exec(bridge, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                                    stderr=subprocess.DEVNULL, env=env)
        try:
            proc.stdin.write(frame('{"type":"hello","browser":"schema-test"}'))
            await proc.stdin.drain()
            await asyncio.wait_for(greeted.wait(), TIMEOUT)
            header = await asyncio.wait_for(proc.stdout.readexactly(4), TIMEOUT)
            status = (await proc.stdout.readexactly(struct.unpack("<I", header)[0])).decode()
            for ex in examples:
                proc.stdin.write(frame(ex["message"]))
            # Frames are taken in order: once this one arrives, every one
            # before it has been passed on or ignored.
            proc.stdin.write(frame('{"type":"applied","handover_id":"end-of-table","applied":0}'))
            await proc.stdin.drain()
            await asyncio.wait_for(done.wait(), TIMEOUT)
            proc.stdin.close()
            rest = await asyncio.wait_for(proc.stdout.read(), TIMEOUT)
            code = await asyncio.wait_for(proc.wait(), TIMEOUT)
        finally:
            if proc.returncode is None:
                proc.kill()
                await proc.wait()
            for p in glob.glob(os.path.join(config, "*", "*")) + glob.glob(os.path.join(config, "*")):
                if os.path.isfile(p):
                    os.unlink(p)
            for d in (os.path.join(config, "omrel"), config):
                if os.path.isdir(d):
                    os.rmdir(d)
    if rest or code != 0:
        raise Failure("the bridge wrote %r after the status and ended with %d" % (rest[:200], code))
    return requests[:-1], [status]


def check_bridge(schema, examples, bridge):
    requests, frames = asyncio.run(relay_table(bridge, examples))
    faults = []
    request_v, frame_v = validator(schema, "bridgeRequest"), validator(schema, "toExtension")
    for text in requests:
        faults += ["the bridge sent %s: %s" % (text.strip(), e) for e in errors_of(request_v, text)]
    for text in frames:
        faults += ["the bridge wrote %s: %s" % (text, e) for e in errors_of(frame_v, text)]
    forwarded = [json.loads(t)["handover_id"] for t in requests]
    wanted = [parse(ex["message"])["handover_id"] for ex in examples if ex["accepted"]]
    if forwarded != wanted:
        faults.append("the bridge passed on the reports for %s; the table accepts those for %s" % (forwarded, wanted))
    return faults, len(requests)


def check_records(schema, folder):
    checks = {"frame": validator(schema, "toExtension"), "request": validator(schema, "bridgeRequest")}
    faults, count = [], 0
    for path in sorted(glob.glob(os.path.join(folder, "*.txt"))):
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            for line in f:
                kind, _, text = line.rstrip("\n").partition("\t")
                count += 1
                faults += ["%s %s: %s" % (kind, text[:200], e) for e in errors_of(checks[kind], text)]
    if count == 0:
        faults.append("no frame or request was recorded in " + folder)
    return faults, count


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bridge")
    ap.add_argument("--records", metavar="DIR")
    args = ap.parse_args()
    with open(SCHEMA) as f:
        schema = json.load(f)
    with open(EXAMPLES) as f:
        examples = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    faults = check_table(schema, examples) + check_daemon_messages(schema)
    bridge_faults, relayed = check_bridge(schema, examples, args.bridge)
    faults += bridge_faults
    recorded = 0
    if args.records:
        record_faults, recorded = check_records(schema, args.records)
        faults += record_faults
    for f in faults:
        print("schema-test: FAIL: " + f)
    if faults:
        return 1
    print("schema-test: PASS: %d applied examples (%d accepted), %d relayed requests, %d recorded e2e messages"
          % (len(examples), sum(ex["accepted"] for ex in examples), relayed, recorded))
    return 0


if __name__ == "__main__":
    run_main(main, lambda msg: print("schema-test: " + msg))
