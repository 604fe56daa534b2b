#!/usr/bin/python3
"""omrel-try: try an extension of your own with omrel-bridge in a real browser.

    omrel-try chromium|firefox EXTENSION_DIR [--bundles DIR] [--count N]

makes a fresh profile, registers the bridge for that profile and extension
(Chromium: the profile's own NativeMessagingHosts folder; Firefox: a
temporary HOME), starts omrel-devd on a free loopback port, starts the browser
headless with the extension loaded (Chromium --load-extension; Firefox as a
temporary add-on over WebDriver BiDi), prints every message both ways (the
daemon's lines, each native-messaging frame between the browser and the
bridge, the bridge's log lines and the extension's console lines), closes the
browser once every bundle has been answered, and ends with a verdict: every
bundle reported once, no report the bridge ignored, none lost at the
disconnect, the bridge's exit status 0. Exit status 0 when all of that holds,
1 otherwise.

The host the browser starts is a tap (tap.py) in front of the real bridge,
which passes every byte on unchanged and tells omrel-try what went by. The
bridge runs with a bridge.json of its own whose "log" key is set, so it also
says why it ignored a frame.

Debian's python3 runs it (Firefox needs python3-websockets). The browser tests
(tests/browser) are built on this module.
"""

import argparse
import asyncio
import base64
import glob
import hashlib
import json
import os
import queue
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

START_TIMEOUT = 60  # browser start until its bridge runs
ANSWER_TIMEOUT = 60  # until every bundle has been answered
EXIT_TIMEOUT = 30  # browser asked to close until the bridge and browser have ended
BIDI_TIMEOUT = 30  # one remote-protocol command


class Failure(Exception):
    pass


def log(msg):
    print("omrel-try: " + msg, flush=True)


class Events:
    """Lines from every source followed, in arrival order, on one queue:
    (source, line). Readers are daemon threads blocked in reads."""

    def __init__(self):
        self.q = queue.Queue()
        self.transcript = []
        self.observers = []  # see every event, whoever is waiting

    def follow(self, source, stream, keep=None):
        def run():
            for raw in iter(stream.readline, b""):
                line = raw.decode("utf-8", "replace").rstrip("\n")
                if keep is not None:
                    keep.write(line + "\n")
                    keep.flush()
                self.q.put((source, line))
            self.q.put((source, None))

        threading.Thread(target=run, daemon=True).start()

    def wait(self, what, timeout, match):
        """Takes events until match(source, line) returns something truthy and
        returns it; fails after timeout seconds. match is first asked with
        (None, None): a condition on what was seen already may hold."""
        got = match(None, None)
        if got:
            return got
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("timed out after %d s waiting for %s" % (timeout, what))
            try:
                source, line = self.q.get(timeout=left)
            except queue.Empty:
                continue
            if line is not None:
                self.transcript.append("%s: %s" % (source, line))
            for observe in list(self.observers):
                observe(source, line)
            got = match(source, line)
            if got:
                return got


def find_chromium(given=None):
    for c in [given, "/usr/lib/chromium/chromium", shutil.which("chromium")]:
        if c and os.access(c, os.X_OK):
            return c
    raise Failure("chromium not found (scripts/deps chromium installs it)")


def find_firefox(given=None):
    for c in [given, "/usr/lib/firefox-esr/firefox-esr", shutil.which("firefox-esr"), shutil.which("firefox")]:
        if c and os.access(c, os.X_OK):
            return c
    raise Failure("firefox-esr not found (scripts/deps firefox-esr installs it)")


def exited(p, timeout):
    """Waits up to timeout seconds for p to end, without reaping it: while it
    is not reaped its pid, and so its process group id, cannot be reused, and
    killpg can only reach what was started here."""
    fd = os.pidfd_open(p.pid)
    try:
        ready, _, _ = select.select([fd], [], [], timeout)
        return bool(ready)
    finally:
        os.close(fd)


def stop(name, p):
    """Ends a process started here (in its own session) and everything left
    in its process group; the browser's group holds the bridge it started."""
    if p.returncode is not None:
        return  # reaped already: its group id may belong to someone else now
    if not exited(p, 0):
        os.killpg(p.pid, signal.SIGTERM)
        exited(p, 5)
    os.killpg(p.pid, signal.SIGKILL)  # stragglers; the leader is not reaped yet
    try:
        p.wait(timeout=5)
    except subprocess.TimeoutExpired:
        log("%s (pid %d) did not end" % (name, p.pid))


def sh_quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


def terminated(signum, _frame):
    # Raised where the trial is waiting, so that every process is stopped.
    raise Failure("stopped by signal %d" % signum)


# Written into a fresh Firefox profile's user.js. A test browser on a machine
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


class Bidi:
    """One WebDriver BiDi session over Firefox's remote-protocol WebSocket,
    held by an event loop on a thread of its own; command() may be called
    from the caller's thread and returns the command's result."""

    def __init__(self, url):
        import websockets  # python3-websockets, needed for Firefox only

        self.websockets = websockets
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
        except (OSError, self.websockets.WebSocketException) as e:
            raise Failure("the browser's remote protocol: %s" % e)

    async def open(self, url):
        self.ws = await self.websockets.connect(url, max_size=None, open_timeout=BIDI_TIMEOUT)
        self.loop.create_task(self.read())

    async def read(self):
        try:
            async for text in self.ws:
                msg = json.loads(text)
                f = self.pending.pop(msg.get("id"), None)
                if f is not None and not f.done():
                    f.set_result(msg)
                # Events are not subscribed to; anything else is left alone.
        except self.websockets.ConnectionClosed as e:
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
        except self.websockets.ConnectionClosed:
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


def chromium_id(ext_dir, manifest):
    """The id Chromium gives an unpacked extension: from the manifest's "key"
    (the SHA-256 of the public key's DER bytes) or, without one, from its
    folder's absolute path; the first 32 hexadecimal digits, 0-f as a-p."""
    key = manifest.get("key")
    data = base64.b64decode(key) if isinstance(key, str) else os.path.realpath(ext_dir).encode()
    return "".join(chr(ord("a") + int(c, 16)) for c in hashlib.sha256(data).hexdigest()[:32])


def gecko_id(manifest):
    for section in ("browser_specific_settings", "applications"):
        gid = manifest.get(section, {}).get("gecko", {}).get("id")
        if isinstance(gid, str) and gid:
            return gid
    raise Failure("the manifest names no Firefox id (browser_specific_settings.gecko.id): Firefox lets "
                  "only an extension with an explicit id use native messaging")


class Trial:
    """One run of an extension in a browser against omrel-devd, with what
    was seen. run() returns True when the verdict is a pass; the fields are
    there for the caller (the browser tests check them)."""

    def __init__(self, engine, ext_dir, build, bundles=None, count=None, browser=None, keep=None,
                 installed_host=None, quiet=False, devd_args=()):
        self.engine, self.ext_dir, self.build = engine, os.path.abspath(ext_dir), os.path.abspath(build)
        self.bundles, self.count, self.browser_path, self.keep = bundles, count, browser, keep
        self.installed_host, self.quiet, self.devd_args = installed_host, quiet, list(devd_args)
        self.events = Events()
        self.procs = []  # (name, Popen), stopped in reverse order
        self.bidi = None
        # What was seen.
        self.pushed = []  # hand-over ids delivered by the daemon, in order
        self.reports = {}  # hand-over id -> reports the daemon received for it
        self.answered = set()  # hand-over ids the extension sent a report for (any form)
        self.report_frames = 0  # "applied" frames the extension sent
        self.warnings = []  # the daemon's warning lines
        self.ignored = []  # the bridge's lines about frames it ignored or dropped
        self.unreported = 0  # bundles left without a report at the disconnects
        self.disconnects = []  # the daemon's disconnect lines
        self.attached = []  # browser names the bridge attached with
        self.console = []  # the extension's console lines
        self.frames = []  # (direction, text) between the browser and the bridge
        self.bridge_args = None
        self.exit_status = None
        self.ended = set()  # sources whose output has ended
        self.closing = False
        self.causes = []  # why the verdict is a fail

    def show(self, prefix, text):
        if not self.quiet:
            print("%-8s | %s" % (prefix, text), flush=True)

    def run(self):
        tmp = tempfile.mkdtemp(prefix="omrel-try-")
        self.tmp = tmp
        ok = False
        try:
            ok = self.trial(tmp)
        except Failure as e:
            self.causes.append(str(e))
            for line in self.events.transcript[-40:] if self.quiet else []:
                print("  | " + line)
        finally:
            if self.bidi is not None:
                self.bidi.close()
            for name, p in reversed(self.procs):
                stop(name, p)
            # Kept on a failure unless told otherwise (keep False).
            if self.keep or (not ok and self.keep is None):
                log("files kept in " + tmp)
            else:
                shutil.rmtree(tmp, ignore_errors=True)
        if ok:
            log("PASS: %d bundles delivered, each reported once; the bridge ended with status 0"
                % len(self.pushed))
        else:
            log("FAIL:")
            for c in self.causes:
                print("  - " + c, flush=True)
        return ok

    def exe(self, name):
        for p in (os.path.join(self.build, name), os.path.join(self.build, "tools", name, name)):
            if os.access(p, os.X_OK):
                return p
        found = shutil.which(name)
        if found:
            return found
        raise Failure("%s not found in %s or on PATH (build it: cmake --build --preset release)" % (name, self.build))

    def trial(self, tmp):
        manifest_path = os.path.join(self.ext_dir, "manifest.json")
        try:
            with open(manifest_path) as f:
                manifest = json.load(f)
        except (OSError, ValueError) as e:
            raise Failure("cannot read %s: %s" % (manifest_path, e))
        bridge, setup, devd = self.exe("omrel-bridge"), self.exe("omrel-bridge-setup"), self.exe("omrel-devd")
        home = os.path.join(tmp, "home")
        config_home = os.path.join(home, ".config")
        profile = os.path.join(tmp, "profile")
        os.makedirs(os.path.join(config_home, "omrel"))
        os.makedirs(profile)
        self.events.observers.append(self.observe)
        addr = self.start_daemon(tmp, devd)
        with open(os.path.join(config_home, "omrel", "bridge.json"), "w") as f:
            json.dump({"daemon": addr, "log": "bridge.log"}, f)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "MOZ_"))}
        env.update(HOME=home, XDG_CONFIG_HOME=config_home)
        host = self.installed_host or self.make_tap(tmp, bridge)
        if self.engine == "chromium":
            ext_id = chromium_id(self.ext_dir, manifest)
            register = ["--manifest-dir", os.path.join(profile, "NativeMessagingHosts"), "--chrome-extension-id", ext_id]
            os.makedirs(os.path.join(profile, "NativeMessagingHosts"))
        else:
            ext_id = gecko_id(manifest)
            register = ["--firefox-extension-id", ext_id, "--browser", "firefox"]
        log("%s extension %s (id %s); daemon at %s" % (self.engine, self.ext_dir, ext_id, addr))
        if not self.installed_host:
            out = subprocess.run([setup, "install"] + register + ["--bridge", host], env=env,
                                 capture_output=True, text=True, timeout=30)
            if out.returncode != 0:
                raise Failure("omrel-bridge-setup install failed:\n" + out.stdout + out.stderr)
            log("registered: " + out.stdout.strip().replace("\n", "; "))
        self.ext_id = ext_id
        self.after_register(setup, register, env)
        if self.engine == "chromium":
            b = self.start_chromium(tmp, profile, env)
        else:
            b = self.start_firefox(tmp, profile, env)
        self.wait_started()
        self.wait_answered()
        self.close_browser(b)
        self.wait_ended(b, bridge)
        return self.verdict()

    def after_register(self, setup, register, env):
        """Called once the host is registered, before the browser starts; a
        test may check the set-up here (register: install's options)."""

    def start_daemon(self, tmp, devd):
        args = [devd, "--listen", "127.0.0.1:0", "--interval", "0.2"] + self.devd_args
        if self.bundles:
            args += ["--bundles", os.path.abspath(self.bundles)]
        if self.count is not None:
            args += ["--count", str(self.count)]
            self.target = self.count
        else:
            self.target = len(glob.glob(os.path.join(self.bundles, "*.json"))) if self.bundles else 3
        d = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             start_new_session=True)
        self.procs.append(("omrel-devd", d))
        self.events.follow("devd", d.stdout, open(os.path.join(tmp, "devd.log"), "w"))

        def listening(source, line):
            if source == "devd" and line is None:
                raise Failure("omrel-devd ended: " + " / ".join(self.events.transcript[-3:]))
            m = source == "devd" and re.match(r"listening on ws://([^/]+)/ws/control", line)
            return m and m.group(1)

        return self.events.wait("omrel-devd to listen", 10, listening)

    def make_tap(self, tmp, bridge):
        """The program the host manifest names: the tap in front of the real
        bridge, telling this trial what goes by through a FIFO."""
        fifo = os.path.join(tmp, "bridge-events")
        os.mkfifo(fifo)
        fifo_fd = os.open(fifo, os.O_RDWR)  # both ends: no end of file between writers
        self.events.follow("tap", os.fdopen(fifo_fd, "rb", buffering=0))
        wrapper = os.path.join(tmp, "omrel-bridge-tap")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n"
                    "OMREL_TRY_BRIDGE=%s OMREL_TRY_EVENTS=%s exec /usr/bin/python3 %s \"$@\"\n"
                    % (sh_quote(bridge), sh_quote(fifo), sh_quote(os.path.join(HERE, "tap.py"))))
        os.chmod(wrapper, 0o755)
        return wrapper

    def start_chromium(self, tmp, profile, env):
        chromium = find_chromium(self.browser_path)
        b = subprocess.Popen([chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                              "--no-default-browser-check", "--disable-background-networking",
                              "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                              "--load-extension=" + self.ext_dir, "--enable-logging=stderr", "about:blank"],
                             env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             start_new_session=True)
        self.procs.append(("chromium", b))
        self.events.follow("browser", b.stderr, open(os.path.join(tmp, "browser.log"), "w"))
        log("chromium started (pid %d)" % b.pid)
        return b

    def start_firefox(self, tmp, profile, env):
        firefox = find_firefox(self.browser_path)
        with open(os.path.join(profile, "user.js"), "w") as f:
            f.write(user_js())
        env = dict(env, MOZ_CRASHREPORTER_DISABLE="1", MOZ_DISABLE_NONLOCAL_CONNECTIONS="1")
        # Standard output carries the console lines, standard error the remote
        # protocol's address: both on one pipe.
        b = subprocess.Popen([firefox, "--headless", "--no-remote", "--profile", profile,
                              "--remote-debugging-port", "0", "about:blank"],
                             env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             start_new_session=True)
        self.procs.append(("firefox", b))
        self.events.follow("browser", b.stdout, open(os.path.join(tmp, "browser.log"), "w"))
        log("firefox started (pid %d)" % b.pid)

        def bidi_listening(source, line):
            m = source == "browser" and line and re.match(r"WebDriver BiDi listening on (ws://\S+)", line)
            return m and m.group(1)

        url = self.events.wait("Firefox's remote protocol to listen", START_TIMEOUT, bidi_listening)
        self.bidi = Bidi(url)
        self.bidi.command("session.new", {"capabilities": {}})
        got = self.bidi.command("webExtension.install", {"extensionData": {"type": "path", "path": self.ext_dir}})
        if got.get("extension") != self.ext_id:
            raise Failure("Firefox installed the extension as %r, not %r" % (got.get("extension"), self.ext_id))
        log("the extension is installed as a temporary add-on")
        return b

    def observe(self, source, line):
        """Follows every source: prints it and keeps what the verdict needs."""
        if line is None:
            self.ended.add(source)
            if source in ("browser", "devd") and not self.closing:
                raise Failure(("the browser" if source == "browser" else "omrel-devd") + " ended on its own")
            return
        if source == "devd":
            self.show("daemon", line)
            m = re.match(r'(?:\S+ )?-> browser\.session\.deliver handover_id="([^"]*)"', line)
            if m:
                self.pushed.append(m.group(1))
            m = re.match(r'(?:\S+ )?<- browser\.session\.applied id=\d+ .*handover_id="([^"]*)"', line)
            if m:
                self.reports[m.group(1)] = self.reports.get(m.group(1), 0) + 1
            m = re.match(r'(?:\S+ )?<- browser\.bridge\.attach id=\d+ browser="([^"]*)"', line)
            if m:
                self.attached.append(m.group(1))
            if re.match(r"(?:\S+ )?warning: ", line):
                self.warnings.append(line)
            m = re.match(r"bridge \S+ disconnected: .*\((\d+) delivered, (\d+) reported, (\d+) unreported\)$", line)
            if m:
                self.disconnects.append(line)
                self.unreported += int(m.group(3))
        elif source == "tap":
            e = json.loads(line)
            if e["event"] == "frame":
                arrow = "ext->br" if e["dir"] == "in" else "br->ext"
                text = e["text"] if e["text"] is not None else "(%d bytes, not shown)" % e["bytes"]
                self.show(arrow, text[:400] + ("…" if len(text) > 400 or e.get("cut") else ""))
                self.frames.append((e["dir"], e["text"]))
                if e["dir"] == "in":
                    self.note_answer(e["text"])
            elif e["event"] == "stderr":
                self.show("bridge", e["line"])
                if re.match(r"omrel-bridge: (ignored|dropped) a frame from the extension", e["line"]):
                    self.ignored.append(e["line"][len("omrel-bridge: "):])
            elif e["event"] == "start":
                self.bridge_args = e["args"]
                self.show("host", "the browser started the bridge (pid %d) with %s" % (e["pid"], e["args"]))
            elif e["event"] == "exit":
                self.exit_status = e["status"]
                self.show("host", "the bridge (pid %d) ended with status %d" % (e["pid"], e["status"]))
        elif source == "browser":
            text = self.console_line(line)
            if text is not None:
                self.console.append(text)
                self.show("browser", text)

    def console_line(self, line):
        """The extension's console text in a line of the browser's output, or
        None for the browser's own lines."""
        if self.engine == "chromium":
            m = re.search(r'CONSOLE[(:]\d+\)?\] "(.*)", source: chrome-extension://', line)
            return m.group(1) if m else None
        m = re.match(r"console\.(?:log|info|warn|error): (.*)", line)
        if not m:
            return None
        words = re.findall(r'"((?:[^"\\]|\\.)*)"|(\S+)', m.group(1))
        return " ".join(a or b for a, b in words)

    def note_answer(self, text):
        try:
            msg = json.loads(text)
        except (TypeError, ValueError):
            return
        if isinstance(msg, dict) and isinstance(msg.get("handover_id"), str):
            self.answered.add(msg["handover_id"])
        if isinstance(msg, dict) and msg.get("type") == "applied":
            self.report_frames += 1

    def wait_started(self):
        if self.installed_host:
            self.events.wait("the browser to start the bridge", START_TIMEOUT,
                             lambda s, l: s == "devd" and l is not None and l.startswith("bridge connected from "))
            return
        self.events.wait("the browser to start the bridge (is the host registered for this extension, "
                         "and does it call runtime.connectNative(\"com.omrel.bridge\")?)", START_TIMEOUT,
                         lambda s, l: self.bridge_args is not None)

    def wait_answered(self):
        def done(_s, _l):
            # Every bundle answered, and every report the extension sent
            # either passed on to the daemon or ignored by the bridge.
            settled = sum(self.reports.values()) + len(self.ignored) >= self.report_frames
            return (len(self.pushed) >= self.target and settled and
                    all(h in self.answered or h in self.reports for h in self.pushed) and
                    all(h in self.reports for h in self.pushed if not self.tapped()))
        try:
            self.events.wait("an answer to each of the %d bundles" % self.target, ANSWER_TIMEOUT, done)
        except Failure as e:
            self.causes.append(str(e))

    def tapped(self):
        return self.installed_host is None

    def close_browser(self, b):
        self.closing = True
        if self.bidi is not None:
            self.bidi.command("browser.close", {}, may_close=True)
        else:
            os.kill(b.pid, signal.SIGTERM)  # not reaped yet: the pid is still the browser's

    def wait_ended(self, b, bridge):
        seen = len(self.disconnects)
        if self.tapped():
            self.events.wait("the bridge to end after the browser closed", EXIT_TIMEOUT,
                             lambda s, l: self.exit_status is not None)
        else:
            self.events.wait("the bridge to close its connection after the browser closed", EXIT_TIMEOUT,
                             lambda s, l: len(self.disconnects) > seen)
            for pid in bridges_in_session(self.installed_host, b.pid):
                try:
                    fd = os.pidfd_open(pid)
                except OSError:
                    continue  # gone already
                try:
                    if not select.select([fd], [], [], EXIT_TIMEOUT)[0]:
                        raise Failure("the bridge (pid %d) still runs %d s after the browser closed"
                                      % (pid, EXIT_TIMEOUT))
                finally:
                    os.close(fd)
        self.events.wait("the daemon to see the bridge's connection end", EXIT_TIMEOUT,
                         lambda s, l: len(self.disconnects) > seen or not self.pushed)
        if not exited(b, EXIT_TIMEOUT):
            raise Failure("the browser did not end within %d s of being closed" % EXIT_TIMEOUT)
        self.events.wait("the end of the browser's output", EXIT_TIMEOUT, lambda s, l: "browser" in self.ended)

    def verdict(self):
        c = self.causes
        if len(self.pushed) < self.target:
            c.append("the daemon delivered %d of %d bundles" % (len(self.pushed), self.target))
        missing = [h for h in self.pushed if h not in self.reports]
        if missing:
            c.append("the daemon received no report for %d bundles: %s" % (len(missing), ", ".join(missing)))
        for line in self.ignored:
            c.append("the bridge %s" % line)
        for line in self.warnings:
            c.append("omrel-devd: " + line)
        if self.unreported:
            c.append("%d bundles were without a report when the connection ended (%s)"
                     % (self.unreported, "; ".join(self.disconnects)))
        if self.tapped() and self.exit_status not in (None, 0):
            c.append("the bridge ended with status %d" % self.exit_status)
        return not c


def bridges_in_session(bridge, sid):
    """Pids of processes running the executable bridge in session sid."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.getsid(int(pid)) == sid and os.path.realpath("/proc/%s/exe" % pid) == os.path.realpath(bridge):
                found.append(int(pid))
        except OSError:
            pass  # gone meanwhile, or not ours to look at
    return found


def main(argv=None):
    ap = argparse.ArgumentParser(prog="omrel-try", description=__doc__.split("\n\n")[0])
    ap.add_argument("engine", choices=["chromium", "firefox"])
    ap.add_argument("extension_dir")
    ap.add_argument("--bundles", metavar="DIR", help="deliver the *.json files of DIR (default: built-in samples)")
    ap.add_argument("--count", type=int, metavar="N", help="deliveries (default: each bundle once)")
    ap.add_argument("--build", metavar="DIR", default=os.path.join(ROOT, "build", "release"),
                    help="where omrel-bridge, omrel-bridge-setup and omrel-devd are (else PATH)")
    ap.add_argument("--browser", metavar="PATH", help="the browser's executable")
    ap.add_argument("--keep", action="store_true",
                    help="keep the temporary folder (profile, logs) also when the verdict is a pass")
    args = ap.parse_args(argv)
    if args.count is not None and args.count < 1:
        ap.error("--count must be 1 or more")
    trial = Trial(args.engine, args.extension_dir, args.build, bundles=args.bundles, count=args.count,
                  browser=args.browser, keep=True if args.keep else None)
    return 0 if trial.run() else 1


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, terminated)
    signal.signal(signal.SIGINT, terminated)
    sys.exit(main())
