"""Waiting for a condition that no simulator or worker event announces."""

import time


def poll(condition, what, timeout=60, every=0.05):
    """Calls condition until it gives a true value, and returns that value;
    fails the test with "timed out waiting for <what>" after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        got = condition()
        if got:
            return got
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(every)
