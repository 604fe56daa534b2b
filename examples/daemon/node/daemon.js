#!/usr/bin/env node
// A minimal daemon for omrel-bridge on Node.js and the npm package ws: the
// same daemon as ../daemon.py, line for line in behaviour and output.
//
// It serves the control protocol at ws://ADDR/ws/control (docs/protocol.md),
// answers "hello" and "browser.bridge.attach", hands the session bundles in a
// folder (its *.json files, each one JSON object) to the attached bridges as
// "browser.session.deliver" events, one every --interval seconds, and logs
// every "browser.session.applied" report. Delivery through the bridge is at
// most once: bundles handed over on a connection that ended before their
// report came back are handed over again to the next bridge that attaches;
// a report counts on whichever connection it arrives.
//
//   npm ci    # once, in this folder: installs ws from package-lock.json
//   node daemon.js [--listen 127.0.0.1:9700] [--interval 1] BUNDLES_DIR
"use strict";

const fs = require("fs");
const net = require("net");
const path = require("path");
const { WebSocketServer } = require("ws");

const PROTOCOL = 2; // the control protocol version this daemon speaks

const log = (line) => console.log(line);

function loadBundles(folder) {
  const names = fs.readdirSync(folder).filter((n) => n.endsWith(".json")).sort();
  if (names.length === 0) throw new Error(`no *.json bundles in ${folder}`);
  return names.map((name) => {
    const bundle = JSON.parse(fs.readFileSync(path.join(folder, name), "utf8"));
    if (bundle === null || typeof bundle !== "object" || Array.isArray(bundle)) {
      throw new Error(`${name}: a bundle must be a JSON object`);
    }
    // A bundle without a "handover_id" gets its file's name.
    return [String(bundle.handover_id || path.basename(name, ".json")), bundle];
  });
}

class Daemon {
  constructor(bundles, interval) {
    this.interval = interval;
    this.known = new Set(bundles.map(([id]) => id));
    this.total = bundles.length;
    this.applied = new Set(); // hand-over ids reported applied
    // Bundles not handed over yet, or handed over on a connection that ended
    // before their report came back; and the connections waiting for one.
    this.waiting = [...bundles];
    this.idle = [];
  }

  connection(ws, peer) {
    log(`bridge connected from ${peer}`);
    const inFlight = new Map(); // handed over on this connection, not reported yet
    let pushing = false;
    let why = "closed";
    const reply = (id, result) => ws.send(JSON.stringify({ id, type: "result", result }));

    ws.on("message", (text) => {
      let request;
      try {
        request = JSON.parse(text);
        if (request === null || typeof request !== "object" || Array.isArray(request)) {
          throw new Error("a request must be a JSON object");
        }
      } catch (e) {
        // A peer that does not speak the protocol: dropped.
        why = `not a control-protocol request: ${e.message}`;
        ws.terminate();
        return;
      }
      const { type, id } = request;
      if (type === "hello") {
        reply(id, { protocol: PROTOCOL });
      } else if (type === "browser.bridge.attach") {
        log(`bridge ${peer} attached: browser ${JSON.stringify(request.browser)}, ` +
            `extension ${JSON.stringify(request.extension_version)}`);
        reply(id, {});
        if (!pushing) {
          pushing = true;
          this.push(ws, peer, inFlight);
        }
      } else if (type === "browser.session.applied") {
        this.report(peer, request, inFlight);
        reply(id, {});
      } else {
        ws.send(JSON.stringify({ id, type: "error", error: {
          code: "unknown_request", message: `unknown request type ${JSON.stringify(type)}` } }));
      }
    });
    ws.on("error", (e) => { why = e.message; });
    ws.on("close", (code) => {
      if (why === "closed") why = `close ${code}`;
      this.idle = this.idle.filter((wake) => wake.ws !== ws);
      for (const item of inFlight) {
        if (!this.applied.has(item[0])) this.waiting.push(item);
      }
      this.wakeIdle();
      log(`bridge ${peer} disconnected (${why}); ${inFlight.size} unreported bundles will be handed over again`);
    });
  }

  // Hands the next waiting bundle to ws, then waits --interval seconds, or
  // for a bundle to come back when there is none.
  push(ws, peer, inFlight) {
    if (ws.readyState !== ws.OPEN) return;
    let item;
    while ((item = this.waiting.shift()) && this.applied.has(item[0])) {
      // reported meanwhile, on another connection
    }
    if (!item) {
      const wake = () => this.push(ws, peer, inFlight);
      wake.ws = ws;
      this.idle.push(wake);
      return;
    }
    const [handoverId, bundle] = item;
    // Noted before the send: if the connection ends from here on, the bundle
    // goes back to the queue.
    inFlight.set(handoverId, bundle);
    const event = { ...bundle, type: "event", event: "browser.session.deliver", handover_id: handoverId };
    ws.send(JSON.stringify(event));
    log(`delivered ${handoverId} to ${peer}`);
    setTimeout(() => this.push(ws, peer, inFlight), this.interval * 1000);
  }

  wakeIdle() {
    const idle = this.idle;
    this.idle = [];
    for (const wake of idle) wake();
  }

  report(peer, request, inFlight) {
    const handoverId = request.handover_id;
    inFlight.delete(handoverId);
    if (!this.known.has(handoverId) || this.applied.has(handoverId)) {
      log(`report from ${peer} on ${JSON.stringify(handoverId)}, not a bundle waiting for one`);
      return;
    }
    let line = `applied ${handoverId}: ${request.applied} items`;
    if (request.error) line += `, error: ${JSON.stringify(request.error)}`;
    log(line);
    this.applied.add(handoverId);
    if (this.applied.size === this.total) log(`all ${this.total} bundles reported`);
  }
}

function main(argv) {
  let listen = "127.0.0.1:9700";
  let interval = 1;
  let folder;
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--listen") listen = argv[++i];
    else if (argv[i] === "--interval") interval = Number(argv[++i]);
    else folder = argv[i];
  }
  const at = listen.lastIndexOf(":");
  const shown = listen.slice(0, at);
  const host = shown.replace(/^\[|\]$/g, "");
  const port = Number(listen.slice(at + 1));
  // The bridge connects to loopback only; nothing else should reach this.
  const loopback = host === "localhost" || host === "::1" ||
      (net.isIPv4(host) && host.startsWith("127."));
  if (!folder || !loopback || !Number.isInteger(port) || !(interval >= 0)) {
    console.error("usage: node daemon.js [--listen LOOPBACK_HOST:PORT] [--interval SECONDS] BUNDLES_DIR");
    process.exit(2);
  }
  const daemon = new Daemon(loadBundles(folder), interval);
  const server = new WebSocketServer({ host, port, path: "/ws/control" });
  server.on("connection", (ws, req) => {
    daemon.connection(ws, `${req.socket.remoteAddress}:${req.socket.remotePort}`);
  });
  server.on("listening", () => {
    log(`listening on ws://${shown}:${server.address().port}/ws/control with ${daemon.total} bundles`);
  });
  for (const signal of ["SIGINT", "SIGTERM"]) {
    process.on(signal, () => {
      for (const ws of server.clients) ws.terminate();
      log("stopped");
      process.exit(0);
    });
  }
}

main(process.argv.slice(2));
