// Asks the service worker for its state and shows it.
chrome.runtime.sendMessage({ type: "get-status" }, (s) => {
  const status = document.getElementById("status");
  if (chrome.runtime.lastError || !s) {
    status.textContent = "service worker not running";
    return;
  }
  if (!s.running) status.textContent = "bridge not running";
  else status.textContent = s.connected ? "daemon connected" : "daemon not connected";
  document.getElementById("reason").textContent = s.reason;
  document.getElementById("counts").textContent =
    `bundles delivered: ${s.delivered}, applied: ${s.applied}`;
});
