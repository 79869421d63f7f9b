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
_POINTER = ctypes.sizeof(ctypes.c_void_p)
# CPython 3.12 and 3.13 (laid out alike): a frame object's f_frame (after the object header and f_back) points at the frame's data,
# which the interpreter keeps in stack chunks it maps itself, outside malloc. The header of that data is
# seven pointers and three small fields; the locals, cells and value stack follow, one pointer each.
_F_FRAME_OFFSET = 3 * _POINTER
_FRAME_HEADER = 10 * _POINTER


def _register_running_frames(lsan):
    """The leak checker scans malloc'd blocks, globals, stacks and thread-local storage, but not the
    interpreter's own frame chunks: objects held only by a running frame (its frame object, its locals)
    would look unowned. Register the data of every running frame of this thread as a root."""
    if sys.version_info[:2] not in ((3, 12), (3, 13)):
        return
    frame = sys._getframe()
    while frame is not None:
        data = ctypes.c_void_p.from_address(id(frame) + _F_FRAME_OFFSET).value
        code = frame.f_code
        slots = code.co_nlocals + len(code.co_cellvars) + len(code.co_freevars) + code.co_stacksize
        if data:
            lsan.__lsan_register_root_region(ctypes.c_void_p(data), ctypes.c_size_t(_FRAME_HEADER + _POINTER * slots))
        frame = frame.f_back


def pytest_sessionfinish(session, exitstatus):
    gc.collect()
    lsan = ctypes.CDLL(None)
    _register_running_frames(lsan)
    check = lsan.__lsan_do_recoverable_leak_check
    if check():
        sys.stderr.write("LeakSanitizer found leaks (report above)\n")
        session.exitstatus = 1
    _status["code"] = int(session.exitstatus)


def pytest_unconfigure(config):
    if "code" in _status:
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(_status["code"])
