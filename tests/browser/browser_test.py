"""The real-browser tests of both engines, on omrel-try (tools/omrel-try):

  1. the sample extension (examples/extension, built on the client module in
     clients/extension) must pass omrel-try: every bundle pushed by omrel-devd
     answered and reported once, nothing ignored or lost, the bridge ending
     with status 0 once the browser closes; and beyond the verdict, the
     browser must have started the bridge with the arguments its engine
     passes, the bridge must have attached with the browser's name, and the
     extension must have logged "daemon connected" and one line per bundle;
  2. the fixture bad-extension/ must fail omrel-try, which must name each
     malformed report: two the bridge ignored (a count as a string and as a
     fraction), a negative count and a second report the daemon warned of.

Before the browser starts, omrel-bridge-setup doctor (without starting the
host) checks the set-up omrel-try registered.
"""

import os
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "omrel-try"))
from omrel_try import Failure, Trial, terminated  # noqa: E402

SAMPLE = os.path.join(ROOT, "examples", "extension")


def log(msg):
    print("browser-test: " + msg, flush=True)


def run_script(main, say=log):
    """Runs a test script's main and exits with its status. SIGTERM and SIGINT
    raise Failure where the trial waits, so that every process is stopped; a
    Failure is said and exits with status 1."""
    signal.signal(signal.SIGTERM, terminated)
    signal.signal(signal.SIGINT, terminated)
    try:
        sys.exit(main())
    except Failure as e:
        say("FAIL: %s" % e)
        sys.exit(1)
BAD = os.path.join(HERE, "bad-extension")


class DoctoredTrial(Trial):
    """A trial that runs the doctor on the registered set-up first and waits
    for the daemon to see the doctor's own greeting end."""

    def after_register(self, setup, register, env):
        doctor_args = register[:2] if register[0] == "--manifest-dir" else ["--browser", "firefox"]
        out = subprocess.run([setup, "doctor"] + doctor_args + ["--no-start"], env=env, capture_output=True,
                             text=True, timeout=30)
        print(out.stdout, end="")
        if out.returncode != 0:
            raise Failure("omrel-bridge-setup doctor found faults:\n" + out.stdout + out.stderr)
        self.events.wait("omrel-devd to see the doctor leave", 10, lambda s, l: len(self.disconnects) >= 1)
        self.disconnects.clear()


def check_sample(engine, build, expected_args, browser=None, bundles=5, installed_host=None):
    """Runs the sample; expected_args(trial) is what the bridge must be
    started with. Raises Failure with every fault found."""
    trial = (Trial if installed_host else DoctoredTrial)(engine, SAMPLE, build, count=bundles, browser=browser,
                                                         installed_host=installed_host)
    faults = [] if trial.run() else list(trial.causes)
    if not installed_host and trial.bridge_args != expected_args(trial):
        faults.append("the browser passed %r, expected %r" % (trial.bridge_args, expected_args(trial)))
    want_name = "firefox" if engine == "firefox" else None
    if want_name and trial.attached != [want_name]:
        faults.append("the bridge attached as %r, expected %r once" % (trial.attached, want_name))
    if "omrel-sample: daemon connected" not in trial.console:
        faults.append("the extension never logged \"daemon connected\"")
    logged = sum(1 for l in trial.console if l.startswith("omrel-sample: applied bundle "))
    if logged != len(trial.pushed):
        faults.append("the extension logged %d applied bundles, the daemon pushed %d" % (logged, len(trial.pushed)))
    if faults:
        raise Failure("the sample extension: " + "; ".join(faults))
    log("the sample passed: %d bundles, %d extension lines" % (len(trial.pushed), len(trial.console)))


def check_bad(engine, build, browser=None):
    """Runs the fixture that sends malformed reports: omrel-try must fail and
    name each of them."""
    trial = Trial(engine, BAD, build, count=4, browser=browser, keep=False)
    if trial.run():
        raise Failure("omrel-try passed the extension that sends malformed reports")
    wanted = [
        "the bridge ignored a frame from the extension: \"applied\" is not an integer literal within 64 bits",
        "omrel-devd: warning: a negative applied count (-5)",
        "omrel-devd: warning: a second report for this handover_id",
    ]
    missing = [w for w in wanted if w not in trial.causes]
    ignored = sum(1 for c in trial.causes if c.startswith("the bridge ignored a frame"))
    if missing or ignored != 2:
        raise Failure("omrel-try did not name every malformed report (missing %r, %d ignored frames named)"
                      % (missing, ignored))
    log("omrel-try failed the bad extension and named its %d faults" % len(trial.causes))
