// The browser benchmark's daemon, on the npm package ws: it greets the
// bridge as a daemon does and pushes the benchmark's session bundles to it.
//
// Lines of JSON on standard output: {"ev":"listening","port":P} once,
// {"ev":"greeted"} when a bridge has attached, and {"ev":"done",...} for each
// run. Lines on standard input: {"op":"run","count":N,"window":W,"file":F}
// pushes N copies of the event in file F, each with its own hand-over id (the
// last eight characters of the generated one), with at most W not yet
// answered by "browser.session.applied"; the answer is
// {"ev":"done","elapsed_ns":E,"p50_ns":A,"p99_ns":B}, the round trips timed
// from a bundle's send to its applied request.
'use strict';

const fs = require('fs');
const readline = require('readline');
const { WebSocketServer } = require('ws');

const HANDOVER = 'ho-7f3a9c2e-5b1d-4e8f-9a60-2c4d8e1f0b37';
const GREETING = { hello: { protocol: 2 }, 'browser.bridge.attach': {} };

function emit(ev) {
  process.stdout.write(JSON.stringify(ev) + '\n');
}

let conn = null;
let current = null; // the run in progress
const bundles = new Map(); // file -> {data, number}

const server = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 0, perMessageDeflate: false });
server.on('listening', () => emit({ ev: 'listening', port: server.address().port }));
server.on('connection', (ws) => {
  conn = ws;
  ws.on('message', (data) => onMessage(ws, data));
  ws.on('close', () => {
    if (conn === ws) conn = null;
  });
  ws.on('error', () => {});
});

function onMessage(ws, data) {
  // The applied requests are the hot path: recognised without a parse.
  if (current !== null && data.includes('"browser.session.applied"')) {
    answered();
    return;
  }
  // Anything else is the greeting: the result of each request by its type.
  const req = (() => {
    try {
      return JSON.parse(data.toString('utf8'));
    } catch (e) {
      return null;
    }
  })();
  const result = req !== null && typeof req === 'object' ? GREETING[req.type] : undefined;
  if (result === undefined) return;
  ws.send(JSON.stringify({ id: req.id, type: 'result', result }));
  if (req.type === 'browser.bridge.attach') emit({ ev: 'greeted' });
}

function bundle(file) {
  let b = bundles.get(file);
  if (b === undefined) {
    const data = fs.readFileSync(file);
    const at = data.indexOf(HANDOVER);
    if (at < 0) throw new Error('no hand-over id in ' + file);
    b = { data, number: at + HANDOVER.length - 8 };
    bundles.set(file, b);
  }
  return b;
}

function push() {
  const r = current;
  while (r.sent < r.count && r.sent - r.answered < r.window) {
    // A copy per send: ws may keep the buffer queued after send returns.
    const data = Buffer.from(r.bundle.data);
    data.write(r.sent.toString(16).padStart(8, '0'), r.bundle.number, 'latin1');
    r.sentAt[r.sent] = process.hrtime.bigint();
    conn.send(data, { binary: false });
    r.sent++;
  }
}

function answered() {
  const r = current;
  r.trips.push(Number(process.hrtime.bigint() - r.sentAt[r.answered]));
  r.answered++;
  if (r.answered === r.count) {
    const elapsed = Number(process.hrtime.bigint() - r.start);
    r.trips.sort((a, b) => a - b);
    const pick = (q) => r.trips[Math.floor(q * (r.trips.length - 1))];
    current = null;
    emit({ ev: 'done', elapsed_ns: elapsed, p50_ns: pick(0.5), p99_ns: pick(0.99) });
    return;
  }
  push();
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const cmd = JSON.parse(line);
  if (cmd.op === 'quit') process.exit(0);
  if (cmd.op !== 'run' || conn === null || current !== null) {
    emit({ ev: 'error', what: 'cannot run ' + line });
    return;
  }
  current = {
    count: cmd.count, window: cmd.window, bundle: bundle(cmd.file),
    sent: 0, answered: 0, sentAt: new Array(cmd.count), trips: [], start: process.hrtime.bigint(),
  };
  push();
}).on('close', () => process.exit(0));
