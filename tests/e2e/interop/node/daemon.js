// A daemon for the bridge's interop tests, on the npm package ws. It speaks
// the same line protocol on its standard streams as ../daemon.py (see there);
// "fragment" sends each piece as its own frame with FIN on the last, and
// "empty_final": true ends the message with an empty final frame instead.
'use strict';

const crypto = require('crypto');
const readline = require('readline');
const { WebSocketServer } = require('ws');

const MAX_TEXT = 1 << 20;
const echo = process.argv.includes('--echo');

function emit(ev) {
  process.stdout.write(JSON.stringify(ev) + '\n');
}

let conn = null;
let waiting = [];  // commands that arrived before a connection

const server = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 0, perMessageDeflate: false });
server.on('listening', () => emit({ ev: 'listening', port: server.address().port }));
server.on('connection', (ws, req) => {
  conn = ws;
  emit({ ev: 'connected', path: req.url });
  ws.on('message', (data, isBinary) => {
    const ev = { ev: 'message', binary: isBinary, size: data.length,
                 sha1: crypto.createHash('sha1').update(data).digest('hex') };
    if (data.length <= MAX_TEXT) ev.text = data.toString('utf8');
    emit(ev);
    if (!echo) answer(ws, data);
  });
  ws.on('pong', (data) => emit({ ev: 'pong', data: data.toString('utf8') }));
  ws.on('close', (code, reason) => {
    emit({ ev: 'closed', code, reason: reason.toString('utf8') });
    if (conn === ws) conn = null;
  });
  ws.on('error', () => {});
  const pending = waiting;
  waiting = [];
  pending.forEach(run);
});

function answer(ws, data) {
  let req;
  try {
    req = JSON.parse(data.toString('utf8'));
  } catch (e) {
    return;
  }
  if (req === null || typeof req !== 'object') return;
  if (req.type === 'hello') {
    ws.send(JSON.stringify({ id: req.id, type: 'result', result: { protocol: 2 } }));
  } else if (req.type === 'browser.bridge.attach') {
    ws.send(JSON.stringify({ id: req.id, type: 'result', result: {} }));
    emit({ ev: 'greeted' });
  }
}

function run(cmd) {
  if (cmd.op === 'quit') process.exit(0);
  if (conn === null) {
    waiting.push(cmd);
    return;
  }
  const ws = conn;
  if (cmd.op === 'send') {
    const text = (cmd.text || '') + 'x'.repeat(cmd.pad || 0) + (cmd.suffix || '');
    const data = Buffer.from(text, 'utf8');
    const binary = !!cmd.binary;
    const k = cmd.fragment || 0;
    if (k <= 0) {
      ws.send(data, { binary });
      return;
    }
    for (let i = 0; i < data.length; i += k) {
      const last = i + k >= data.length && !cmd.empty_final;
      ws.send(data.subarray(i, i + k), { binary, fin: last });
    }
    if (cmd.empty_final || data.length === 0) ws.send(Buffer.alloc(0), { binary, fin: true });
  } else if (cmd.op === 'ping') {
    ws.ping(Buffer.from(cmd.data || '', 'utf8'));
  } else if (cmd.op === 'close') {
    ws.close(cmd.code || 1000, cmd.reason || '');
  } else if (cmd.op === 'drop') {
    ws.terminate();
  }
}

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  if (line.trim() !== '') run(JSON.parse(line));
});
rl.on('close', () => process.exit(0));
