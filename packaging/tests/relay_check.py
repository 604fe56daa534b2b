#!/usr/bin/python3
"""Runs one installed or packaged bridge through a whole session.

omrel-devd listens on a free loopback port and pushes one bundle;
CONFIG (the bridge.json the bridge will read) is written with the daemon's
address, its host given by --host; omrel-extsim then starts COMMAND as the
bridge, sends the hello and answers the bundle. The check passes when the
extension was told "connected", received the bundle and answered it, the
daemon received the applied report, and the bridge ended with status 0 after
the extension closed its input.

Usage: relay_check.py --devd PATH --extsim PATH --config FILE [--host HOST] -- COMMAND...
"""

import argparse
import json
import os
import shlex
import subprocess
import sys
import tempfile

TIMEOUT = 120  # the whole session; Wine's first start on a busy machine is slow


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--devd", required=True)
    ap.add_argument("--extsim", required=True)
    ap.add_argument("--config", required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("command", nargs="+")
    args = ap.parse_args()

    devd = subprocess.Popen([args.devd, "--listen", "127.0.0.1:0", "--count", "1", "--interval", "0.2"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
    try:
        first = devd.stdout.readline().strip()
        if not first.startswith("listening on ws://"):
            return fail("omrel-devd did not start: " + first)
        port = first[len("listening on ws://"):].split("/")[0].rsplit(":", 1)[1]
        os.makedirs(os.path.dirname(args.config), exist_ok=True)
        with open(args.config, "w") as f:
            json.dump({"daemon": "%s:%s" % (args.host, port)}, f)

        with tempfile.TemporaryDirectory(prefix="omrel-relay-check-") as tmp:
            wrapper = os.path.join(tmp, "bridge")
            with open(wrapper, "w") as f:
                f.write("#!/bin/sh\nexec %s \"$@\"\n" % " ".join(shlex.quote(c) for c in args.command))
            os.chmod(wrapper, 0o755)
            ext = subprocess.Popen([args.extsim, "--deliveries", "1", "--timeout", str(TIMEOUT), "--ignore-stdin",
                                    wrapper], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
            lines = []
            for line in ext.stdout:
                lines.append(line.rstrip("\n"))
                print("  extsim | " + lines[-1], flush=True)
                # The daemon is up: a failed connection is the fault itself,
                # not worth waiting for a retry.
                if line.startswith("<- status not connected"):
                    ext.terminate()
            ext.wait(timeout=30)
        out = "\n".join(lines)
        devd.terminate()
        daemon = devd.communicate(timeout=30)[0]
        print("\n".join("  devd   | " + l for l in daemon.splitlines()))
        for want, where, text in [("[bridge] omrel-bridge: extension said hello", "extension", out),
                                  ("<- status connected", "extension", out),
                                  ("<- deliver ", "extension", out),
                                  ("-> applied ", "extension", out),
                                  ("<- browser.session.applied ", "daemon", daemon)]:
            if want not in text:
                return fail("the %s never saw %r" % (where, want))
        if ext.returncode != 0:
            return fail("omrel-extsim exited with status %d (the bridge's status)" % ext.returncode)
        print("relay check: hello, connected, one bundle delivered and applied, exit status 0")
        return 0
    finally:
        if devd.poll() is None:
            devd.kill()
            devd.wait()


def fail(msg):
    print("relay check FAILED: " + msg, file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
