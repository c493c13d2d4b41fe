"""The C interface's library for the tests of the line string: its error
record and the calls they make, with their argument types."""
import ctypes

import pytest


class HostError(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int32), ("station", ctypes.c_int32), ("code", ctypes.c_int32),
                ("reserved", ctypes.c_int32), ("text", ctypes.c_char * 512)]


def load(request):
    """The library --host-library names; the test is skipped without it."""
    path = request.config.getoption("--host-library")
    if not path:
        pytest.skip("--host-library not given")
    lib = ctypes.CDLL(path)
    lib.plcrtu_host_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p),
                                     ctypes.POINTER(HostError)]
    lib.plcrtu_host_close.argtypes = [ctypes.c_void_p]
    for call in (lib.plcrtu_host_read_words, lib.plcrtu_host_write_words):
        call.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint16),
                         ctypes.c_size_t, ctypes.POINTER(HostError)]
    return lib
