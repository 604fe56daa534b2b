// A test fixture for tests/browser/letgo_test.py: an extension that takes
// REPORTS bundles, posts an "applied" report for each, one right after the
// other, and lets go of the port DISCONNECT_AFTER_MS milliseconds later, as
// an extension does when it is done, reloaded or updated. With 0 it lets go
// in the same task as its last postMessage. The test rewrites the two
// constants in a copy. It has no "key": Chromium names it after its folder.
const REPORTS = 3;
const DISCONNECT_AFTER_MS = 5;

const port = chrome.runtime.connectNative("com.omrel.bridge");
const bundles = [];
port.onMessage.addListener((m) => {
  if (m.type !== "deliver" || bundles.length >= REPORTS) return;
  bundles.push(m.handover_id);
  if (bundles.length < REPORTS) return;
  for (const id of bundles) port.postMessage({ type: "applied", handover_id: id, applied: 1 });
  if (DISCONNECT_AFTER_MS === 0) {
    port.disconnect();
  } else {
    setTimeout(() => port.disconnect(), DISCONNECT_AFTER_MS);
  }
});
port.postMessage({ type: "hello", browser: "fixture", extension_version: "0.0.1", user_agent: navigator.userAgent });
