// omrel-client: the extension side of omrel-bridge in one dependency-free ES
// module. It runs unchanged in a Chromium service worker and in a Firefox
// background script (both provide runtime.connectNative on "chrome"; Firefox
// also on "browser").
//
//   import { BridgeClient } from "./omrel-client.js";
//   const bridge = new BridgeClient({ onBundle: async (bundle) => applyItems(bundle) });
//   bridge.on("status", ({ connected, reason }) => showBadge(connected, reason));
//   bridge.start();
//
// What it does for the extension:
// - opens the native-messaging port to the host ("com.omrel.bridge") and
//   sends the "hello" first, before anything else;
// - turns the bridge's "status" messages into "status" events;
// - when the port closes, opens a new one after a delay that doubles from
//   1 s up to 20 s, and starts again at 1 s once the bridge talks;
// - calls onBundle once per hand-over: a bundle handed over again (the daemon
//   does so after a reconnection when it had no report) is answered with the
//   report of the first time, without calling onBundle again; the ids of the
//   last 1024 hand-overs are remembered;
// - answers each "deliver" with one "applied" report: the count onBundle
//   resolved to, or applied 0 and the text of the error it threw;
// - close() lets the reports already posted reach the host before it lets
//   go of the port (see close()).

export const defaultHostName = "com.omrel.bridge";

const defaults = {
  hostName: defaultHostName,
  retryFirstMs: 1000,
  // Below the 30 s after which an idle service worker (Chromium) or event
  // page (Firefox) may be stopped: a pending reconnection is not lost.
  retryMaxMs: 20000,
  rememberHandovers: 1024,
  // See close().
  closeGraceMs: 500,
  closeHandlerWaitMs: 5000,
};

export class BridgeClient {
  // options: onBundle (required), and optionally hostName, hello (an object
  // or a function returning one or a promise of one: browser,
  // extension_version, user_agent), log (called like console.log),
  // retryFirstMs, retryMaxMs, rememberHandovers, closeGraceMs,
  // closeHandlerWaitMs, runtime (the extension runtime; by default
  // browser.runtime or chrome.runtime) and timers ({setTimeout, clearTimeout,
  // now}, for tests).
  constructor(options) {
    if (!options || typeof options.onBundle !== "function") {
      throw new TypeError("BridgeClient needs an onBundle(bundle) function");
    }
    this.options = { ...defaults, ...options };
    this.runtime = options.runtime || defaultRuntime();
    this.timers = options.timers || {
      setTimeout: (f, ms) => setTimeout(f, ms),
      clearTimeout: (t) => clearTimeout(t),
      now: () => Date.now(),
    };
    this.log = options.log || (() => {});
    this.listeners = new Map(); // event name -> Set of functions
    this.port = null;
    this.retryMs = this.options.retryFirstMs;
    this.retryTimer = null;
    this.closing = null; // the promise close() returns, once called
    this.handovers = new Map(); // handover_id -> promise of its report, oldest first
    this.running = new Set(); // promises of the handlers still running
    this.lastPost = -Infinity; // when a report was last posted (timers.now())
    this.state = { running: false, connected: false, reason: "" };
  }

  // Registers fn for an event and returns a function that removes it.
  //   "status"     {connected, reason}: what the bridge said of the daemon
  //   "disconnect" {reason, retryMs}: the port closed (retryMs: null once
  //                closed by close())
  //   "report"     {handover_id, applied, error, repeated}: a report posted
  on(event, fn) {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    this.listeners.get(event).add(fn);
    return () => this.listeners.get(event).delete(fn);
  }

  emit(event, detail) {
    for (const fn of this.listeners.get(event) || []) {
      try {
        fn(detail);
      } catch (e) {
        this.log("a listener for", event, "threw:", String(e));
      }
    }
  }

  // Opens the port unless one is open or close() was called.
  start() {
    if (this.port !== null || this.closing) return;
    this.timers.clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.log("connecting to native host", this.options.hostName);
    const port = this.runtime.connectNative(this.options.hostName);
    this.port = port;
    this.state = { running: true, connected: false, reason: "" };
    port.onMessage.addListener((message) => this.onMessage(port, message));
    port.onDisconnect.addListener(() => this.onDisconnect(port));
    // The hello goes first: the bridge answers nothing before it.
    Promise.resolve(this.helloMessage()).then(
      (hello) => {
        if (this.port !== port) return; // closed meanwhile
        port.postMessage(hello);
        this.log("sent hello as", hello.browser);
      },
      (e) => this.log("no hello sent:", String(e)),
    );
  }

  async helloMessage() {
    const given = typeof this.options.hello === "function" ? await this.options.hello() : this.options.hello;
    let manifestVersion = "";
    try {
      manifestVersion = this.runtime.getManifest().version || "";
    } catch (e) {
      // Not in an extension (tests): no version.
    }
    return {
      type: "hello",
      browser: (given && given.browser) || (await browserFamily(this.runtime)),
      extension_version: (given && given.extension_version) || manifestVersion,
      user_agent: (given && given.user_agent) || (globalThis.navigator ? navigator.userAgent : ""),
    };
  }

  onMessage(port, message) {
    if (this.port !== port) return;
    // The bridge is up and talking: the next outage starts with a short wait.
    this.retryMs = this.options.retryFirstMs;
    if (!message || typeof message !== "object") return;
    if (message.type === "status") {
      const connected = message.connected === true;
      const reason = typeof message.reason === "string" ? message.reason : "";
      this.state = { running: true, connected, reason };
      this.log(connected ? "daemon connected" : "daemon not connected: " + reason);
      this.emit("status", { connected, reason });
    } else if (message.type === "deliver") {
      this.onDeliver(port, message);
    } else {
      this.log("ignored a message of type", JSON.stringify(message.type));
    }
  }

  onDeliver(port, bundle) {
    const id = bundle.handover_id;
    if (typeof id !== "string" || id === "") {
      // The bridge ignores a report without it.
      this.log("deliver without a handover_id, not answered");
      return;
    }
    let report = this.handovers.get(id);
    const repeated = report !== undefined;
    if (!repeated) {
      if (this.closing) return; // no new work once closing
      report = this.apply(id, bundle);
      this.handovers.set(id, report);
      while (this.handovers.size > this.options.rememberHandovers) {
        this.handovers.delete(this.handovers.keys().next().value);
      }
    }
    report.then((r) => {
      // Reported on the port it came on; after a reconnection the daemon
      // hands it over again and the next port gets the report.
      if (this.port !== port) return;
      const message = { type: "applied", handover_id: id, applied: r.applied };
      if (r.error) message.error = r.error;
      port.postMessage(message);
      this.lastPost = this.timers.now();
      if (r.error) this.log("bundle", id, "failed:", r.error);
      else this.log("applied bundle", id, "items", r.applied);
      if (repeated) this.log("bundle", id, "was handed over again: reported again, not applied again");
      this.emit("report", { handover_id: id, applied: r.applied, error: r.error, repeated });
    });
  }

  // Runs the handler; resolves to {applied, error} and never rejects.
  apply(id, bundle) {
    const run = (async () => {
      try {
        const n = await this.options.onBundle(bundle);
        if (Number.isSafeInteger(n) && n >= 0) return { applied: n, error: "" };
        return { applied: 0, error: "the bundle handler returned " + describe(n) + ", not a count of applied items" };
      } catch (e) {
        const text = e && typeof e.message === "string" ? e.message : String(e);
        return { applied: 0, error: text || "the bundle handler failed" };
      }
    })();
    this.running.add(run);
    run.then(() => this.running.delete(run));
    return run;
  }

  onDisconnect(port) {
    if (this.port !== port) return;
    // Chromium says why in runtime.lastError ("Native host has exited.",
    // "Specified native messaging host not found.", ...); Firefox in the
    // port's "error" ("No such native application com.omrel.bridge", ...).
    const error = port.error || this.runtime.lastError;
    const why = error && error.message ? error.message : "port closed";
    this.port = null;
    this.state = { running: false, connected: false, reason: why };
    if (this.closing) {
      this.emit("disconnect", { reason: why, retryMs: null });
      return;
    }
    this.log("native host disconnected:", why, "- reconnecting in", this.retryMs, "ms");
    this.emit("disconnect", { reason: why, retryMs: this.retryMs });
    this.retryTimer = this.timers.setTimeout(() => this.start(), this.retryMs);
    this.retryMs = Math.min(this.retryMs * 2, this.options.retryMaxMs);
  }

  // Stops for good: no new bundles are taken, handlers still running may
  // finish (up to closeHandlerWaitMs, 5 s) and their reports are posted, and
  // the port is let go closeGraceMs (500 ms) after the last report was
  // posted. Why the wait: postMessage only queues a message, and Chromium
  // drops what is still queued when port.disconnect() comes right after it
  // (reports were lost in 4 of 6 runs with no pause, none in 6 runs each
  // with 10 ms, 100 ms or 500 ms, on a busy machine); the host never
  // acknowledges a report, so a pause is the only way to let them through.
  // The returned promise resolves once the port is let go.
  close() {
    if (this.closing) return this.closing;
    this.timers.clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.closing = (async () => {
      if (this.running.size > 0) {
        await Promise.race([
          Promise.allSettled([...this.running]),
          new Promise((done) => this.timers.setTimeout(done, this.options.closeHandlerWaitMs)),
        ]);
      }
      // Reports resolved just now are posted in the next microtasks.
      await Promise.resolve();
      const wait = this.lastPost + this.options.closeGraceMs - this.timers.now();
      if (wait > 0) await new Promise((done) => this.timers.setTimeout(done, wait));
      const port = this.port;
      this.port = null;
      this.state = { running: false, connected: false, reason: "closed" };
      if (port) {
        port.disconnect();
        this.emit("disconnect", { reason: "closed", retryMs: null });
      }
    })();
    return this.closing;
  }
}

function defaultRuntime() {
  if (typeof browser !== "undefined" && browser.runtime) return browser.runtime;
  if (typeof chrome !== "undefined" && chrome.runtime) return chrome.runtime;
  throw new Error("no extension runtime: give BridgeClient the runtime option");
}

function describe(v) {
  if (v === undefined) return "nothing";
  if (typeof v === "number") return String(v);
  return "a value of type " + (v === null ? "null" : typeof v);
}

// The browser family the hello names: runtime.getBrowserInfo() in Firefox
// (and other Gecko browsers), else the user-agent client hints' brand;
// "chrome" when unknown.
export async function browserFamily(runtime) {
  if (runtime && typeof runtime.getBrowserInfo === "function") {
    try {
      const info = await runtime.getBrowserInfo();
      if (info && typeof info.name === "string" && info.name !== "") return info.name.toLowerCase();
    } catch (e) {
      // Fall through to the client hints.
    }
  }
  const nav = globalThis.navigator;
  const brands = (nav && nav.userAgentData && nav.userAgentData.brands) || [];
  const names = brands.map((b) => b.brand);
  for (const [brand, family] of [
    ["Microsoft Edge", "edge"],
    ["Brave", "brave"],
    ["Opera", "opera"],
    ["Google Chrome", "chrome"],
    ["Chromium", "chromium"],
  ]) {
    if (names.includes(brand)) return family;
  }
  return "chrome";
}
