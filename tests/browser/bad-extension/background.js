// A test fixture for omrel-try (tests/browser): an extension without the
// client module that answers the bundles the wrong ways, one per bundle, in
// the order the daemon hands them over:
//   1. "applied" as a string ("3")        the bridge ignores it
//   2. "applied" as a fraction (2.5)      the bridge ignores it
//   3. a negative count (-5)              the daemon warns
//   4. two reports for one bundle         the daemon warns of the second
// It has no "key": Chromium names it after its folder's path.
const port = chrome.runtime.connectNative("com.omrel.bridge");
let n = 0;
port.onMessage.addListener((m) => {
  if (m.type !== "deliver") return;
  const id = m.handover_id;
  n++;
  const report = (applied) => port.postMessage({ type: "applied", handover_id: id, applied });
  if (n === 1) report("3");
  else if (n === 2) report(2.5);
  else if (n === 3) report(-5);
  else {
    report(1);
    report(1);
  }
});
port.postMessage({ type: "hello", browser: "fixture", extension_version: "0.0.1", user_agent: navigator.userAgent });
