// The browser benchmark's extension: one native port to each host the
// benchmark registers, the bridge and a trivial host that stands for the
// browser's own limit. Every "deliver" is answered at once with "applied";
// nothing else is done with it. The bridge gets a hello first, as it needs;
// the trivial host ignores it. A port that closes is opened again half a
// second later.

const hosts = ["omrel.bench.bridge", "omrel.bench.trivial"];

function connect(name) {
  const port = chrome.runtime.connectNative(name);
  port.onMessage.addListener((message) => {
    if (message.type === "deliver") {
      port.postMessage({ type: "applied", handover_id: message.handover_id, applied: 1 });
    }
  });
  port.onDisconnect.addListener(() => {
    console.log("omrel-bench: " + name + " disconnected");
    setTimeout(() => connect(name), 500);
  });
  port.postMessage({ type: "hello", browser: "bench", extension_version: "0.1.0", user_agent: navigator.userAgent });
  console.log("omrel-bench: connected to " + name);
}

hosts.forEach(connect);
