// The sample extension's background: the browser side of omrel-bridge. It
// runs as a service worker in Chromium-family browsers and as a background
// script (an event page) in Firefox; the same code serves both, through the
// "chrome" namespace that both engines provide.
//
// It opens one native-messaging port to the host "com.omrel.bridge" (the
// browser starts omrel-bridge for it), introduces itself with a "hello", and
// then answers every "deliver" (one session bundle from the daemon) with an
// "applied" report. "status" messages from the bridge say whether the daemon
// is reachable; the toolbar badge shows it. When the port closes (the bridge
// ended, or the browser could not start it) the background opens a new one
// after a delay that doubles from 1 s up to a ceiling.
//
// Every step is logged with console.log under the prefix "omrel-sample:"; on
// Chromium started with --enable-logging=stderr, and on Firefox with the
// preference devtools.console.stdout.content set, those lines appear on the
// browser's standard error or output, which is how the project's browser
// tests follow it.

const hostName = "com.omrel.bridge";

// Reconnection delays. The ceiling stays below the 30 s after which an idle
// service worker (Chromium) or event page (Firefox) may be stopped, so a
// pending reconnect is never lost; a background that is stopped anyway
// reconnects when it next starts.
const retryFirstMs = 1000;
const retryMaxMs = 20000;

const state = {
  port: null,          // the open native port, or null
  retryMs: retryFirstMs,
  retryTimer: null,
  connected: false,    // the daemon's status as last reported by the bridge
  reason: "",          // why it is not connected, when the bridge said
  delivered: 0,        // bundles received in this background's life
  applied: 0,          // "applied" reports sent
};

function log(...args) {
  console.log("omrel-sample:", ...args);
}

// The browser family sent in the hello; the daemon may use it to pick what to
// deliver. Firefox (and other Gecko browsers) name themselves through
// runtime.getBrowserInfo(), which Chromium lacks: "firefox" there. Elsewhere
// the user-agent client hints name the brand; "chrome" when unknown.
async function browserFamily() {
  const runtime = typeof browser !== "undefined" ? browser.runtime : chrome.runtime;
  if (runtime && typeof runtime.getBrowserInfo === "function") {
    try {
      const info = await runtime.getBrowserInfo();
      if (info && typeof info.name === "string" && info.name !== "") return info.name.toLowerCase();
    } catch (e) {
      log("getBrowserInfo failed:", String(e));
    }
  }
  const brands = (navigator.userAgentData && navigator.userAgentData.brands) || [];
  const names = brands.map((b) => b.brand);
  if (names.includes("Microsoft Edge")) return "edge";
  if (names.includes("Brave")) return "brave";
  if (names.includes("Opera")) return "opera";
  if (names.includes("Google Chrome")) return "chrome";
  if (names.includes("Chromium")) return "chromium";
  return "chrome";
}

// Toolbar badge: "on" (green) while the daemon is reachable, "off" (red)
// while it is not, "…" (grey) while there is no bridge at all.
function showStatus() {
  let text, colour, title;
  if (state.port === null) {
    text = "…";
    colour = "#6e7781";
    title = "omrel: bridge not running" + (state.reason ? ": " + state.reason : "");
  } else if (state.connected) {
    text = "on";
    colour = "#1a7f37";
    title = "omrel: daemon connected";
  } else {
    text = "off";
    colour = "#cf222e";
    title = "omrel: daemon not connected" + (state.reason ? ": " + state.reason : "");
  }
  chrome.action.setBadgeText({ text });
  chrome.action.setBadgeBackgroundColor({ color: colour });
  chrome.action.setTitle({ title });
}

// Applies one bundle and says how many of its items were applied. A bundle
// is whatever the daemon sends; the development daemon's bundles carry their
// items in an "items" array, and one without it counts as one item (as the
// project's extension simulator counts them). A real extension would do its
// work here (restore cookies, tabs, storage, ...) and count what succeeded.
function applyBundle(bundle) {
  return Array.isArray(bundle.items) ? bundle.items.length : 1;
}

function onMessage(message) {
  switch (message.type) {
    case "status":
      state.connected = message.connected === true;
      state.reason = typeof message.reason === "string" ? message.reason : "";
      log(state.connected ? "daemon connected" : "daemon not connected: " + state.reason);
      showStatus();
      break;
    case "deliver": {
      state.delivered++;
      if (typeof message.handover_id !== "string" || message.handover_id === "") {
        // The bridge would ignore an "applied" report without it.
        log("deliver without a handover_id, not answered");
        break;
      }
      const applied = applyBundle(message);
      state.port.postMessage({ type: "applied", handover_id: message.handover_id, applied });
      state.applied++;
      log("applied bundle", message.handover_id, "items", applied);
      break;
    }
    default:
      log("ignored a message of type", JSON.stringify(message.type));
  }
}

// Asked once: it does not change while the extension runs.
const family = browserFamily();

function connect() {
  if (state.port !== null) return;
  clearTimeout(state.retryTimer);
  state.retryTimer = null;

  log("connecting to native host", hostName);
  const port = chrome.runtime.connectNative(hostName);
  state.port = port;
  state.connected = false;
  port.onMessage.addListener((message) => {
    // The bridge is up and talking: the next outage starts with a short wait.
    state.retryMs = retryFirstMs;
    onMessage(message);
  });
  port.onDisconnect.addListener(() => {
    // Chromium says why in runtime.lastError: "Native host has exited.",
    // "Specified native messaging host not found.", "Access to the specified
    // native messaging host is forbidden." (origin not in allowed_origins),
    // ...; Firefox in the port's own "error" ("No such native application
    // com.omrel.bridge", ...).
    const error = port.error || chrome.runtime.lastError;
    const why = error && error.message ? error.message : "port closed";
    log("native host disconnected:", why, "- reconnecting in", state.retryMs, "ms");
    state.port = null;
    state.connected = false;
    state.reason = why;
    showStatus();
    state.retryTimer = setTimeout(connect, state.retryMs);
    state.retryMs = Math.min(state.retryMs * 2, retryMaxMs);
  });

  // The first message must be the hello; the bridge passes these three
  // values to the daemon when it attaches. Nothing else is sent before it:
  // the bridge sends nothing to answer before it has had the hello.
  family.then((browserName) => {
    if (state.port !== port) return;  // closed meanwhile
    port.postMessage({
      type: "hello",
      browser: browserName,
      extension_version: chrome.runtime.getManifest().version,
      user_agent: navigator.userAgent,
    });
    log("sent hello as", browserName);
  });
  showStatus();
}

// The popup asks for the current state.
chrome.runtime.onMessage.addListener((request, _sender, sendResponse) => {
  if (request && request.type === "get-status") {
    sendResponse({
      running: state.port !== null,
      connected: state.connected,
      reason: state.reason,
      delivered: state.delivered,
      applied: state.applied,
    });
  }
});

// These listeners make the browser start the background when the extension
// is installed and when the browser starts; its top level below then opens
// the port. connect() does nothing when a port is already open.
chrome.runtime.onInstalled.addListener(connect);
chrome.runtime.onStartup.addListener(connect);

connect();
