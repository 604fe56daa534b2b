// The sample extension's background, on omrel-client.js (a copy of
// clients/extension/omrel-client.js). It runs as a service worker in
// Chromium-family browsers and as a background script in Firefox.
//
// The client opens the port to omrel-bridge, sends the hello, reconnects and
// answers each "deliver" with an "applied" report; this file applies bundles,
// shows the daemon's status on the toolbar badge and answers the popup.
// Every step is logged under the prefix "omrel-sample:" (the browser tests
// follow these lines on the browser's standard error or output).
import { BridgeClient } from "./omrel-client.js";

const counts = { delivered: 0, applied: 0 };

// A real extension does its work here (restore cookies, tabs, storage, ...)
// and counts what succeeded. The development daemon's bundles carry their
// items in an "items" array; a bundle without one counts as one item.
async function applyBundle(bundle) {
  counts.delivered++;
  return Array.isArray(bundle.items) ? bundle.items.length : 1;
}

const bridge = new BridgeClient({ onBundle: applyBundle, log: (...a) => console.log("omrel-sample:", ...a) });

// Toolbar badge: "on" while the daemon is reachable, "off" while it is not,
// "…" while there is no bridge at all.
function showStatus() {
  const { running, connected, reason } = bridge.state;
  const [text, color, title] = !running
    ? ["…", "#6e7781", "omrel: bridge not running"]
    : connected
      ? ["on", "#1a7f37", "omrel: daemon connected"]
      : ["off", "#cf222e", "omrel: daemon not connected"];
  chrome.action.setBadgeText({ text });
  chrome.action.setBadgeBackgroundColor({ color });
  chrome.action.setTitle({ title: reason ? title + ": " + reason : title });
}
bridge.on("status", showStatus);
bridge.on("disconnect", showStatus);
bridge.on("report", (r) => (counts.applied += r.repeated ? 0 : 1));

// The popup asks for the current state.
chrome.runtime.onMessage.addListener((request, _sender, sendResponse) => {
  if (request && request.type === "get-status") sendResponse({ ...bridge.state, ...counts });
});

// These listeners make the browser start the background when the extension
// is installed and when the browser starts; start() does nothing when a port
// is open already.
chrome.runtime.onInstalled.addListener(() => bridge.start());
chrome.runtime.onStartup.addListener(() => bridge.start());
bridge.start();
showStatus();
