#!/usr/bin/python3
"""The real-Firefox end-to-end test.

Debian's Firefox ESR, headless, with a fresh profile, loads the sample
extension (examples/extension) as a temporary add-on through WebDriver BiDi,
Firefox's own remote protocol; the browser finds the host manifest that
`omrel-bridge-setup install --firefox-extension-id` wrote into
~/.mozilla/native-messaging-hosts/ of a temporary HOME and starts the real
omrel-bridge through it; omrel-devd, on a free loopback port, pushes session
bundles. The test passes when

  - the browser started the bridge with the manifest's path and the
    extension's id as its arguments,
  - the bridge attached to the daemon as browser "firefox",
  - the daemon received an "applied" report for every bundle it pushed, and
  - closing the browser (BiDi "browser.close") ended the bridge with exit
    status 0.

The profile's user.js turns off everything that would reach the network
(updates, telemetry, remote settings, safe browsing, ...) and sends the
extension's console lines to the browser's standard output. The manifest's
"path" is the wrapper of the Chromium test (bridge_wrapper.py). Every wait is
bounded; every process started here is stopped on the way out.

Usage: firefox_test.py BUILD_DIR [--firefox PATH] [--bundles N] [--keep]
"""

import argparse
import asyncio
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

import websockets

from chromium_test import (BundleTracker, Events, Failure, bridge_exit_only, exited, log, make_wrapper,
                           run_doctor, start_daemon, stop, terminated)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
EXTENSION = os.path.join(ROOT, "examples", "extension")
# browser_specific_settings.gecko.id in the extension's manifest.json.
EXTENSION_ID = "sample@omrel-bridge.example"

START_TIMEOUT = 60  # browser start until its remote protocol listens / the bridge runs
APPLIED_TIMEOUT = 60  # until every pushed bundle is reported applied
EXIT_TIMEOUT = 30  # browser asked to close until the bridge and the browser have ended
BIDI_TIMEOUT = 30  # one remote-protocol command

# Written into the fresh profile's user.js. A test browser on a machine
# without a network must not try to reach one, and must not stop to ask.
PREFS = {
    # The extension's console.log lines on standard output, as
    # 'console.log: "omrel-sample:" "daemon connected"'.
    "devtools.console.stdout.content": True,
    # No first-run pages, default-browser question or session restore.
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.startup.page": 0,
    "startup.homepage_welcome_url": "about:blank",
    "startup.homepage_welcome_url.additional": "",
    "browser.aboutwelcome.enabled": False,
    "browser.sessionstore.resume_from_crash": False,
    "toolkit.startup.max_resumed_crashes": -1,
    "browser.tabs.warnOnClose": False,
    "browser.warnOnQuit": False,
    "termsofuse.bypassNotification": True,
    # Updates of the browser, add-ons, search engines and plugins.
    "app.update.disabledForTesting": True,
    "app.update.auto": False,
    "extensions.update.enabled": False,
    "extensions.systemAddon.update.enabled": False,
    "extensions.getAddons.cache.enabled": False,
    "extensions.getAddons.discovery.api_url": "data:, ",
    "extensions.blocklist.enabled": False,
    "browser.search.update": False,
    "media.gmp-manager.updateEnabled": False,
    "media.gmp-gmpopenh264.enabled": False,
    "media.gmp-widevinecdm.enabled": False,
    # Telemetry, studies and experiments.
    "datareporting.policy.dataSubmissionEnabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "datareporting.usage.uploadEnabled": False,
    "toolkit.telemetry.enabled": False,
    "toolkit.telemetry.unified": False,
    "toolkit.telemetry.archive.enabled": False,
    "toolkit.telemetry.server": "",
    "app.normandy.enabled": False,
    "app.normandy.api_url": "",
    "app.shield.optoutstudies.enabled": False,
    "messaging-system.rsexperimentloader.enabled": False,
    "browser.newtabpage.enabled": False,
    "browser.newtabpage.activity-stream.feeds.telemetry": False,
    "browser.newtabpage.activity-stream.telemetry": False,
    "browser.ping-centre.telemetry": False,
    "browser.discovery.enabled": False,
    "browser.ml.enable": False,
    "browser.translations.enable": False,
    "browser.backup.enabled": False,
    # Remote settings, safe browsing and the other services on the network.
    "services.settings.server": "data:,#remote-settings-dummy/v1",
    "security.remote_settings.intermediates.enabled": False,
    "security.remote_settings.crlite_filters.enabled": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "browser.safebrowsing.blockedURIs.enabled": False,
    "browser.safebrowsing.provider.mozilla.updateURL": "",
    "browser.region.network.url": "",
    "browser.region.update.enabled": False,
    "geo.provider.network.url": "",
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "network.trr.mode": 5,
    "network.dns.disablePrefetch": True,
    "network.prefetch-next": False,
    "network.http.speculative-parallel-limit": 0,
    "dom.push.connection.enabled": False,
    "identity.fxaccounts.enabled": False,
    "browser.urlbar.suggest.searches": False,
    "browser.topsites.contile.enabled": False,
    "security.OCSP.enabled": 0,
}


def user_js():
    return "".join("user_pref(%s, %s);\n" % (json.dumps(k), json.dumps(v)) for k, v in PREFS.items())


def find_firefox(given):
    for c in [given, "/usr/lib/firefox-esr/firefox-esr", shutil.which("firefox-esr"), shutil.which("firefox")]:
        if c and os.access(c, os.X_OK):
            return c
    raise Failure("firefox-esr not found (scripts/deps firefox-esr installs it)")


class Bidi:
    """One WebDriver BiDi session over the browser's remote-protocol
    WebSocket, held by an event loop on a thread of its own; command() may be
    called from the test's thread and returns the command's result."""

    def __init__(self, url):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.ws = None
        self.next_id = 0
        self.pending = {}  # command id -> future
        self.closed = None  # why the connection ended, once it has
        self.call(self.open(url + "/session"))

    def call(self, coro):
        try:
            return asyncio.run_coroutine_threadsafe(coro, self.loop).result(BIDI_TIMEOUT)
        except TimeoutError:
            raise Failure("the browser's remote protocol did not answer within %d s" % BIDI_TIMEOUT)
        except (OSError, websockets.WebSocketException) as e:
            raise Failure("the browser's remote protocol: %s" % e)

    async def open(self, url):
        self.ws = await websockets.connect(url, max_size=None, open_timeout=BIDI_TIMEOUT)
        self.loop.create_task(self.read())

    async def read(self):
        try:
            async for text in self.ws:
                msg = json.loads(text)
                f = self.pending.pop(msg.get("id"), None)
                if f is not None and not f.done():
                    f.set_result(msg)
                # Events are not subscribed to; anything else is left alone.
        except websockets.ConnectionClosed as e:
            self.closed = str(e)
        finally:
            self.closed = self.closed or "closed"
            for f in self.pending.values():
                if not f.done():
                    f.set_result(None)
            self.pending.clear()

    async def send(self, method, params):
        if self.closed:
            return None
        self.next_id += 1
        f = self.loop.create_future()
        self.pending[self.next_id] = f
        try:
            await self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        except websockets.ConnectionClosed:
            return None
        return await f

    def command(self, method, params, may_close=False):
        msg = self.call(self.send(method, params))
        if msg is None:
            if may_close:
                return None
            raise Failure("the remote-protocol connection ended during %s: %s" % (method, self.closed))
        if msg.get("type") != "success":
            raise Failure("%s failed: %s: %s" % (method, msg.get("error"), msg.get("message")))
        return msg.get("result")

    def close(self):
        async def shut():
            if self.ws is not None:
                await self.ws.close()
        try:
            asyncio.run_coroutine_threadsafe(shut(), self.loop).result(5)
        except Exception:  # already gone, or it does not answer: the loop stops anyway
            pass
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--firefox")
    ap.add_argument("--bundles", type=int, default=5)
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = ap.parse_args()

    build = os.path.abspath(args.build_dir)
    bridge = os.path.join(build, "omrel-bridge")
    setup = os.path.join(build, "omrel-bridge-setup")
    devd = os.path.join(build, "tools", "omrel-devd", "omrel-devd")
    for exe in (bridge, setup, devd):
        if not os.access(exe, os.X_OK):
            raise Failure("%s is not built" % exe)
    firefox = find_firefox(args.firefox)

    tmp = tempfile.mkdtemp(prefix="omrel-firefox-test-")
    procs = []  # (name, Popen), stopped in reverse order
    bidi = []  # the remote-protocol session, once there is one
    ok = False
    events = Events()
    try:
        ok = run(args, events, tmp, bridge, setup, devd, firefox, procs, bidi)
    finally:
        if not ok:
            # What led up to the failure: the daemon, the bridge, and the
            # extension's and the browser's own lines.
            for l in events.transcript[-40:]:
                print("  | " + l)
        for b in bidi:
            b.close()
        for name, p in reversed(procs):
            stop(name, p)
        if args.keep or not ok:
            log("files kept in " + tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    return 0 if ok else 1


def run(args, events, tmp, bridge, setup, devd, firefox, procs, bidi):
    home = os.path.join(tmp, "home")
    config_home = os.path.join(home, ".config")
    profile = os.path.join(tmp, "profile")
    os.makedirs(os.path.join(config_home, "omrel"))
    os.makedirs(profile)
    with open(os.path.join(profile, "user.js"), "w") as f:
        f.write(user_js())

    start_daemon(events, tmp, devd, args.bundles, config_home, procs)
    wrapper = make_wrapper(events, tmp, bridge)

    # The temporary HOME is the user's: Firefox reads the per-user manifest
    # from its ~/.mozilla/native-messaging-hosts/, the bridge its
    # configuration from ~/.config/omrel/, and both inherit this environment.
    env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "MOZ_"))}
    env.update(HOME=home, XDG_CONFIG_HOME=config_home, MOZ_CRASHREPORTER_DISABLE="1", MOZ_DISABLE_NONLOCAL_CONNECTIONS="1")
    out = subprocess.run([setup, "install", "--firefox-extension-id", EXTENSION_ID, "--browser", "firefox",
                          "--bridge", wrapper], env=env, capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        raise Failure("omrel-bridge-setup install failed:\n" + out.stdout + out.stderr)
    log("installed: " + out.stdout.strip().replace("\n", "; "))
    manifest = os.path.join(home, ".mozilla", "native-messaging-hosts", "com.omrel.bridge.json")
    with open(manifest) as f:
        allowed = json.load(f).get("allowed_extensions")
    if allowed != [EXTENSION_ID]:
        raise Failure("the manifest allows %r, expected [%r]" % (allowed, EXTENSION_ID))
    run_doctor(events, setup, ["--browser", "firefox"], env)
    bundles = BundleTracker(events, "firefox")
    pushed, applied, attached = bundles.pushed, bundles.applied, bundles.attached

    # The extension's console lines, as the browser prints them:
    #   console.log: "omrel-sample:" "applied bundle" "sample-cookies-1" "items" 3
    extension = []
    logged_applied = set()

    def console(source, line):
        if source == "firefox" and line is not None:
            m = re.match(r'console\.log: "omrel-sample:" (.*)', line)
            if m:
                words = re.findall(r'"((?:[^"\\]|\\.)*)"|(\S+)', m.group(1))
                text = " ".join(a or b for a, b in words)
                extension.append(text)
                a = re.match(r"applied bundle (\S+) items ", text)
                if a:
                    logged_applied.add(a.group(1))

    events.observers.append(console)

    # Standard output carries the console lines, standard error the remote
    # protocol's address: both on one pipe.
    browser_log = open(os.path.join(tmp, "firefox.log"), "w")
    b = subprocess.Popen([firefox, "--headless", "--no-remote", "--profile", profile, "--remote-debugging-port",
                          "0", "about:blank"],
                         env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         start_new_session=True)
    procs.append(("firefox", b))
    events.follow("firefox", b.stdout, browser_log)
    log("firefox started (pid %d)" % b.pid)

    def bidi_listening(source, line):
        m = source == "firefox" and line and re.match(r"WebDriver BiDi listening on (ws://\S+)", line)
        return m and m.group(1)

    url = events.wait("the browser's remote protocol to listen", START_TIMEOUT, bidi_listening)
    session = Bidi(url)
    bidi.append(session)
    caps = session.command("session.new", {"capabilities": {}})["capabilities"]
    log("remote protocol at %s: %s %s" % (url, caps.get("browserName"), caps.get("browserVersion")))
    got = session.command("webExtension.install", {"extensionData": {"type": "path", "path": EXTENSION}})
    if got.get("extension") != EXTENSION_ID:
        raise Failure("the browser installed the extension as %r, expected %r" % (got.get("extension"),
                                                                                   EXTENSION_ID))
    log("the sample extension is installed as a temporary add-on")

    def bridge_start(source, line):
        if source == "bridge" and line:
            e = json.loads(line)
            if e["event"] == "start":
                return e
        return None

    start = events.wait("the browser to start the bridge", START_TIMEOUT, bridge_start)
    log("bridge started (pid %d) with arguments %s" % (start["pid"], start["args"]))
    # Firefox passes the manifest's path and the extension's id.
    if start["args"] != [manifest, EXTENSION_ID]:
        raise Failure("the browser passed %r, expected [%r, %r]" % (start["args"], manifest, EXTENSION_ID))

    events.wait("%d bundles pushed, applied and logged by the extension" % args.bundles, APPLIED_TIMEOUT,
                lambda _s, _l: len(pushed) >= args.bundles and pushed <= applied and pushed <= logged_applied)
    log("daemon pushed %d bundles and received an applied report for each" % len(pushed))
    bundles.stop()
    if attached != ["firefox"]:
        raise Failure("the bridge attached as %r, expected browser \"firefox\" once" % attached)

    # Close the browser; it closes the bridge's input, and the bridge must
    # exit 0. The connection may end before the answer arrives.
    session.command("browser.close", {}, may_close=True)
    exit_event = events.wait("the bridge to end after the browser closed", EXIT_TIMEOUT, bridge_exit_only)
    if exit_event["status"] != 0:
        raise Failure("the bridge ended with status %d" % exit_event["status"])
    log("browser closed; the bridge ended with status 0")
    if not exited(b, EXIT_TIMEOUT):
        raise Failure("firefox did not end within %d s of browser.close" % EXIT_TIMEOUT)
    events.wait("the end of the browser's output", EXIT_TIMEOUT, lambda s, l: s == "firefox" and l is None)
    missing = pushed - applied
    if missing:
        raise Failure("no applied report for " + ", ".join(sorted(missing)))
    if "sent hello as firefox" not in extension or "daemon connected" not in extension:
        raise Failure("the extension did not log \"sent hello as firefox\" and \"daemon connected\"")
    logged = sum(1 for l in extension if l.startswith("applied bundle "))
    if logged != len(pushed):
        raise Failure("the extension logged %d applied bundles, the daemon pushed %d" % (logged, len(pushed)))
    log("the extension logged %d lines, \"daemon connected\" and %d applied bundles" % (len(extension), logged))
    log("PASS")
    return True


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, terminated)
    signal.signal(signal.SIGINT, terminated)
    try:
        sys.exit(main())
    except Failure as e:
        log("FAIL: %s" % e)
        sys.exit(1)
