"""pytest plugin for the sanitizer run (scripts/dev.sh sanitize): looks for leaks once the tests are done but
before the interpreter shuts down, then leaves without the shutdown.

At that point everything the interpreter keeps is still reachable from its own state, so a leak report names
memory that nothing owns any more: a reference the module never released or a native block it lost. The
interpreter's shutdown itself leaves much of its memory unfreed by design, so the check at exit is skipped.
"""

import ctypes
import gc
import os
import sys

_status = {}


def pytest_sessionfinish(session, exitstatus):
    gc.collect()
    check = ctypes.CDLL(None).__lsan_do_recoverable_leak_check
    if check():
        sys.stderr.write("LeakSanitizer found leaks (report above)\n")
        session.exitstatus = 1
    _status["code"] = int(session.exitstatus)


def pytest_unconfigure(config):
    if "code" in _status:
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(_status["code"])
