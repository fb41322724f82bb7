"""Bounded waits on what a test can observe, for the Python harnesses: a
slow machine makes a test wait longer, never fail."""
import time


def wait_until(predicate, what, timeout=60, step=0.02):
    """Polls predicate until it returns something true and returns that value;
    fails the test after timeout seconds. step is the poll's pace, not a wait
    for time to pass."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("waited %g s for %s" % (timeout, what))
        time.sleep(step)
