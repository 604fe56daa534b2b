"""What the Python test scripts share: the Failure a check raises, the ending
that turns it into a message and exit status 1, and reading an exact number
of bytes from a pipe.

A script finds this folder from its own path:

    sys.path.insert(0, os.path.join(ROOT, "tests", "lib"))
    from testscript import Failure, run_main
"""

import os
import select
import sys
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
