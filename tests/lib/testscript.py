"""What the Python test scripts share: the Failure a check raises, the ending
that turns it into a message and exit status 1, a process's output read line
by line, reading an exact number of bytes from a pipe, and stopping the
processes a test started.

A script finds this folder from its own path:

    sys.path.insert(0, os.path.join(ROOT, "tests", "lib"))
    from testscript import Failure, run_main
"""

import os
import queue
import re
import select
import sys
import threading
import time


class Failure(Exception):
    """A check that did not hold; its text says what was seen."""


def run_main(main, say):
    """Exits with main()'s status; a Failure is said as "FAIL: ..." and exits
    with status 1."""
    try:
        sys.exit(main())
    except Failure as e:
        say("FAIL: %s" % e)
        sys.exit(1)


class Lines:
    """A process's output lines on a queue, read by a daemon thread of their
    own."""

    def __init__(self, stream):
        self.q = queue.Queue()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            self.q.put(raw.decode("utf-8", "replace").rstrip("\n"))
        self.q.put(None)

    def collect(self, pattern, seen, timeout, timed_out, ended):
        """Collects lines into seen up to the first that matches pattern (a
        regex) and returns its match. Raises Failure with the text timed_out()
        gives if none comes within timeout seconds, or with ended()'s if the
        output ends first."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.q.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise Failure(timed_out())
            if line is None:
                raise Failure(ended())
            seen.append(line)
            m = re.search(pattern, line)
            if m:
                return m


def stop_all(procs):
    """Kills each of procs (subprocess.Popen) that still runs and waits for
    every one of them to end."""
    for p in procs:
        if p.poll() is None:
            p.kill()
        p.wait()


def read_exact(fd, n, deadline=None):
    """n bytes from fd. Raises Failure if the output ends first or, with a
    deadline (a time.monotonic() value), if they have not come by then."""
    data = b""
    while len(data) < n:
        if deadline is not None:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise Failure("no frame from the bridge in time")
        chunk = os.read(fd, n - len(data))
        if not chunk:
            raise Failure("the bridge's output ended")
        data += chunk
    return data
