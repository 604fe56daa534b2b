// Unit tests of omrel-client.js under Node's own test runner, with a fake
// extension runtime whose ports record what is posted and a manual clock.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { BridgeClient } from "../omrel-client.js";

// Ports opened by connectNative; each records its posts and can be fed
// messages or closed from the host's side.
class FakeRuntime {
  constructor({ browserName } = {}) {
    this.ports = [];
    this.lastError = null;
    if (browserName) this.getBrowserInfo = async () => ({ name: browserName });
  }
  getManifest() {
    return { version: "1.2.3" };
  }
  connectNative(name) {
    const port = new FakePort(this, name);
    this.ports.push(port);
    return port;
  }
  get port() {
    return this.ports[this.ports.length - 1];
  }
}

class FakePort {
  constructor(runtime, name) {
    this.runtime = runtime;
    this.name = name;
    this.posted = [];
    this.disconnected = false;
    this.messageListeners = [];
    this.disconnectListeners = [];
    this.onMessage = { addListener: (f) => this.messageListeners.push(f) };
    this.onDisconnect = { addListener: (f) => this.disconnectListeners.push(f) };
    this.error = null;
  }
  postMessage(m) {
    assert.ok(!this.disconnected, "posted on a disconnected port");
    this.posted.push(structuredClone(m));
  }
  disconnect() {
    this.disconnected = true;
  }
  // The host's side.
  send(m) {
    for (const f of this.messageListeners) f(structuredClone(m));
  }
  hostExits(message = "Native host has exited.") {
    this.error = { message };
    this.disconnected = true;
    for (const f of this.disconnectListeners) f(this);
  }
  reports() {
    return this.posted.filter((m) => m.type === "applied");
  }
}

// Timers that run only when the test moves the clock.
class ManualClock {
  constructor() {
    this.t = 0;
    this.pending = [];
  }
  setTimeout(fn, ms) {
    const timer = { at: this.t + ms, fn };
    this.pending.push(timer);
    return timer;
  }
  clearTimeout(timer) {
    this.pending = this.pending.filter((p) => p !== timer);
  }
  now() {
    return this.t;
  }
  // Moves the clock by ms, running what falls due in order, with the
  // promises they start settled in between.
  async advance(ms) {
    const end = this.t + ms;
    for (;;) {
      await settle();
      this.pending.sort((a, b) => a.at - b.at);
      const next = this.pending[0];
      if (!next || next.at > end) break;
      this.pending.shift();
      this.t = next.at;
      next.fn();
    }
    this.t = end;
    await settle();
  }
  delays() {
    return this.pending.map((p) => p.at - this.t);
  }
}

async function settle() {
  for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
}

function setup(options = {}) {
  const runtime = options.runtime || new FakeRuntime();
  const clock = new ManualClock();
  const client = new BridgeClient({ runtime, timers: clock, onBundle: async (b) => b.items.length, ...options });
  return { runtime, clock, client };
}

const deliver = (id, items = [1, 2]) => ({ type: "deliver", handover_id: id, items });

test("the hello is the first message, with the browser family and the manifest's version", async () => {
  const { runtime, client } = setup({ runtime: new FakeRuntime({ browserName: "Firefox" }) });
  client.start();
  await settle();
  assert.equal(runtime.ports.length, 1);
  assert.equal(runtime.port.name, "com.omrel.bridge");
  assert.equal(runtime.port.posted.length, 1);
  const hello = runtime.port.posted[0];
  assert.equal(hello.type, "hello");
  assert.equal(hello.browser, "firefox");
  assert.equal(hello.extension_version, "1.2.3");
  assert.equal(typeof hello.user_agent, "string");

  const given = setup({ hello: async () => ({ browser: "edge", user_agent: "UA" }) });
  given.client.start();
  await settle();
  assert.deepEqual(given.runtime.port.posted, [
    { type: "hello", browser: "edge", extension_version: "1.2.3", user_agent: "UA" },
  ]);
});

test("status messages become status events and the state", async () => {
  const { runtime, client } = setup();
  const seen = [];
  client.on("status", (e) => seen.push(e));
  client.start();
  runtime.port.send({ type: "status", connected: false, reason: "dial tcp: refused" });
  runtime.port.send({ type: "status", connected: true });
  assert.deepEqual(seen, [
    { connected: false, reason: "dial tcp: refused" },
    { connected: true, reason: "" },
  ]);
  assert.deepEqual(client.state, { running: true, connected: true, reason: "" });
});

test("each bundle is answered with the handler's count or the text of its error", async () => {
  const cases = [
    { name: "a count", handler: async () => 3, want: { applied: 3 } },
    { name: "zero", handler: () => 0, want: { applied: 0 } },
    { name: "a thrown error", handler: async () => { throw new Error("no such tab"); },
      want: { applied: 0, error: "no such tab" } },
    { name: "a thrown text", handler: async () => { throw "quota"; }, want: { applied: 0, error: "quota" } },
    { name: "an error without text", handler: async () => { throw new Error(""); },
      want: { applied: 0, error: "the bundle handler failed" } },
    { name: "nothing", handler: async () => undefined,
      want: { applied: 0, error: "the bundle handler returned nothing, not a count of applied items" } },
    { name: "a fraction", handler: async () => 2.5,
      want: { applied: 0, error: "the bundle handler returned 2.5, not a count of applied items" } },
    { name: "a negative count", handler: async () => -5,
      want: { applied: 0, error: "the bundle handler returned -5, not a count of applied items" } },
    { name: "a text", handler: async () => "3",
      want: { applied: 0, error: "the bundle handler returned a value of type string, not a count of applied items" } },
    { name: "a count beyond 2^53", handler: async () => 1e20,
      want: { applied: 0, error: "the bundle handler returned 100000000000000000000, not a count of applied items" } },
  ];
  for (const c of cases) {
    const { runtime, client } = setup({ onBundle: c.handler });
    client.start();
    runtime.port.send(deliver("h-1"));
    await settle();
    assert.deepEqual(runtime.port.reports(), [{ type: "applied", handover_id: "h-1", ...c.want }], c.name);
  }
});

test("a deliver without a handover_id is not answered and the handler is not called", async () => {
  let calls = 0;
  const { runtime, client } = setup({ onBundle: async () => ++calls });
  client.start();
  for (const id of [undefined, "", 7]) runtime.port.send({ type: "deliver", handover_id: id });
  await settle();
  assert.equal(calls, 0);
  assert.deepEqual(runtime.port.reports(), []);
});

test("a bundle handed over again after a reconnection is applied once and reported again", async () => {
  let calls = 0;
  const { runtime, clock, client } = setup({ onBundle: async () => (++calls, 2) });
  const reports = [];
  client.on("report", (e) => reports.push(e));
  client.start();
  const first = runtime.port;
  first.send(deliver("h-1"));
  await settle();
  first.hostExits();
  await clock.advance(1000);
  const second = runtime.port;
  assert.notEqual(first, second);
  second.send(deliver("h-1"));
  await settle();
  assert.equal(calls, 1);
  assert.deepEqual(second.reports(), [{ type: "applied", handover_id: "h-1", applied: 2 }]);
  assert.deepEqual(reports.map((r) => r.repeated), [false, true]);
});

test("a report whose port closed before the handler finished goes out on the next hand-over only", async () => {
  let finish;
  let calls = 0;
  const { runtime, clock, client } = setup({
    onBundle: () => (++calls, new Promise((r) => (finish = r))),
  });
  client.start();
  const first = runtime.port;
  first.send(deliver("h-1"));
  first.hostExits();
  finish(4);
  await clock.advance(1000);
  const second = runtime.port;
  assert.deepEqual(first.reports(), []);
  assert.deepEqual(second.reports(), []);
  second.send(deliver("h-1"));
  await settle();
  assert.equal(calls, 1);
  assert.deepEqual(second.reports(), [{ type: "applied", handover_id: "h-1", applied: 4 }]);
});

test("the memory of hand-overs is bounded: the oldest id is forgotten first", async () => {
  const applied = [];
  const { runtime, client } = setup({ rememberHandovers: 2, onBundle: async (b) => (applied.push(b.handover_id), 1) });
  client.start();
  for (const id of ["a", "b", "c", "c", "b", "a"]) runtime.port.send(deliver(id));
  await settle();
  // "a" was forgotten when "c" came; "b" and "c" were remembered.
  assert.deepEqual(applied, ["a", "b", "c", "a"]);
  assert.equal(runtime.port.reports().length, 6);
});

test("reconnection waits 1 s and doubles up to the ceiling, and starts again at 1 s once the bridge talks", async () => {
  const { runtime, clock, client } = setup({ retryMaxMs: 8000 });
  const waits = [];
  const reasons = new Set();
  client.on("disconnect", (e) => (waits.push(e.retryMs), reasons.add(e.reason)));
  client.start();
  for (let i = 0; i < 5; i++) {
    runtime.port.hostExits("Specified native messaging host not found.");
    assert.deepEqual(clock.delays(), [waits[waits.length - 1]]);
    await clock.advance(waits[waits.length - 1]);
  }
  assert.deepEqual(waits, [1000, 2000, 4000, 8000, 8000]);
  assert.equal(runtime.ports.length, 6);
  assert.deepEqual([...reasons], ["Specified native messaging host not found."]);
  runtime.port.send({ type: "status", connected: true });
  runtime.port.hostExits();
  assert.equal(waits[waits.length - 1], 1000);
});

test("close() lets go of the port only after the handlers have reported and the grace has passed", async () => {
  let finish;
  const { runtime, clock, client } = setup({ onBundle: () => new Promise((r) => (finish = r)) });
  client.start();
  const port = runtime.port;
  port.send(deliver("h-1"));
  await settle();
  const closed = client.close();
  let done = false;
  closed.then(() => (done = true));
  port.send(deliver("h-2")); // not taken: closing
  await clock.advance(3000);
  assert.equal(port.disconnected, false);
  finish(1);
  await settle();
  assert.deepEqual(port.reports(), [{ type: "applied", handover_id: "h-1", applied: 1 }]);
  await clock.advance(499);
  assert.equal(port.disconnected, false, "disconnected before the grace had passed");
  await clock.advance(1);
  assert.equal(port.disconnected, true);
  assert.equal(done, true);
  // Closed for good: no reconnection.
  await clock.advance(60000);
  assert.equal(runtime.ports.length, 1);
});

test("close() gives up on a handler that does not finish after closeHandlerWaitMs", async () => {
  const { runtime, clock, client } = setup({ onBundle: () => new Promise(() => {}) });
  client.start();
  runtime.port.send(deliver("h-1"));
  await settle();
  client.close();
  await clock.advance(4999);
  assert.equal(runtime.port.disconnected, false);
  await clock.advance(1);
  assert.equal(runtime.port.disconnected, true);
  assert.deepEqual(runtime.port.reports(), []);
});

test("close() while waiting to reconnect cancels the reconnection", async () => {
  const { runtime, clock, client } = setup();
  client.start();
  runtime.port.hostExits();
  await client.close();
  await clock.advance(60000);
  assert.equal(runtime.ports.length, 1);
});

test("the sample extension carries this very module", () => {
  const here = new URL("../omrel-client.js", import.meta.url);
  const sample = new URL("../../../examples/extension/omrel-client.js", import.meta.url);
  assert.equal(readFileSync(sample, "utf8"), readFileSync(here, "utf8"),
    "examples/extension/omrel-client.js differs from clients/extension/omrel-client.js: copy it over");
});
