#!/usr/bin/python3
# Stands in the host manifest's "path" during the browser test: runs the real
# omrel-bridge with the browser's standard streams and arguments, and reports
# to the test, through the FIFO named in OMREL_TEST_EVENTS, the bridge's pid
# and arguments when it starts and its exit status when it ends.
#
# The browser may signal this process when it gives up on the host; the
# signal is noted and the wrapper keeps waiting for the bridge, so that the
# status reported is the bridge's own.
import json
import os
import signal
import subprocess
import sys

BRIDGE = os.environ["OMREL_TEST_BRIDGE"]
EVENTS = os.environ["OMREL_TEST_EVENTS"]


def report(event):
    # One line per write: the test reads the FIFO line by line. Opening
    # without blocking: when the test is gone there is nobody to tell.
    try:
        fd = os.open(EVENTS, os.O_WRONLY | os.O_NONBLOCK)
    except OSError:
        return
    try:
        os.write(fd, (json.dumps(event) + "\n").encode())
    finally:
        os.close(fd)


signals = []
for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(s, lambda n, _: signals.append(n))

# Standard streams are inherited unchanged; the bridge starts with default
# signal dispositions (Python handlers do not survive exec).
bridge = subprocess.Popen([BRIDGE] + sys.argv[1:])
report({"event": "start", "pid": bridge.pid, "args": sys.argv[1:]})
status = bridge.wait()
report({"event": "exit", "pid": bridge.pid, "status": status, "signals_to_wrapper": signals})
sys.exit(status if status >= 0 else 128 - status)
