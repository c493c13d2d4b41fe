"""The host library over ctypes: where it is found, and its calls' types.
Nothing here knows Modbus; it only declares what plcrtu_host.h declares."""
import ctypes
import ctypes.util
import os
import struct
import sys
from typing import List, Optional

from .errors import LibraryError

WINDOWS = sys.platform == "win32"
BITS = struct.calcsize("P") * 8
TEXT_MAX = 512
ABI_VERSION = 1
ELEMENT_NONE, ELEMENT_WORD, ELEMENT_BIT = 0, 1, 2
VALUE_INTEGER, VALUE_FLOAT, VALUE_STRING = 0, 1, 2


class Error(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int32), ("station", ctypes.c_int32), ("code", ctypes.c_int32),
                ("reserved", ctypes.c_int32), ("text", ctypes.c_char * TEXT_MAX)]


class Reading(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int32), ("value_kind", ctypes.c_int32), ("code", ctypes.c_int32),
                ("station", ctypes.c_int32), ("number", ctypes.c_double), ("text", ctypes.c_char * TEXT_MAX)]


class TraceEvent(ctypes.Structure):
    _fields_ = [("direction", ctypes.c_char_p), ("bytes", ctypes.POINTER(ctypes.c_uint8)),
                ("length", ctypes.c_size_t), ("verdict", ctypes.c_char_p), ("note", ctypes.c_char_p),
                ("seconds", ctypes.c_double)]


# cdecl on both Windows widths, as the header says: CFUNCTYPE, never WINFUNCTYPE.
TraceFn = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(TraceEvent))

_p = ctypes.c_void_p
_s = ctypes.c_char_p
_u32 = ctypes.c_uint32
_i32 = ctypes.c_int32
_size = ctypes.c_size_t
_err = ctypes.POINTER(Error)
_u16p = ctypes.POINTER(ctypes.c_uint16)
_u8p = ctypes.POINTER(ctypes.c_uint8)

PROTOTYPES = {
    "plcrtu_host_version": (_s, []),
    "plcrtu_host_abi_version": (_u32, []),
    "plcrtu_host_kind_name": (_s, [_i32]),
    "plcrtu_host_element_kind": (_i32, [_s]),
    "plcrtu_host_open": (_i32, [_s, _s, ctypes.POINTER(_p), _err]),
    "plcrtu_host_close": (None, [_p]),
    "plcrtu_host_set_timeout": (_i32, [_p, _u32, _err]),
    "plcrtu_host_set_tries": (_i32, [_p, _u32, _err]),
    "plcrtu_host_set_trace": (_i32, [_p, TraceFn, _p, _err]),
    "plcrtu_host_read_words": (_i32, [_p, _u32, _s, _u16p, _size, _err]),
    "plcrtu_host_read_bits": (_i32, [_p, _u32, _s, _u8p, _size, _err]),
    "plcrtu_host_write_words": (_i32, [_p, _u32, _s, _u16p, _size, _err]),
    "plcrtu_host_set_bit": (_i32, [_p, _u32, _s, _i32, _err]),
    "plcrtu_host_block_read": (_i32, [_p, _u32, _s, _u16p, _size, _err]),
    "plcrtu_host_block_write": (_i32, [_p, _u32, _s, _u16p, _size, _err]),
    "plcrtu_host_read_value": (_i32, [_p, _u32, _s, _s, _s, ctypes.POINTER(ctypes.c_double), ctypes.c_char_p,
                                      _size, _err]),
    "plcrtu_host_write_value": (_i32, [_p, _u32, _s, _s, _s, _s, _err]),
    "plcrtu_host_tags_load": (_i32, [_s, _u32, ctypes.POINTER(_p), _err]),
    "plcrtu_host_tags_parse": (_i32, [_s, _size, _u32, ctypes.POINTER(_p), _err]),
    "plcrtu_host_tags_free": (None, [_p]),
    "plcrtu_host_tags_count": (_size, [_p]),
    "plcrtu_host_tags_name": (_size, [_p, _size, ctypes.c_char_p, _size]),
    "plcrtu_host_tags_unit": (_size, [_p, _size, ctypes.c_char_p, _size]),
    "plcrtu_host_tags_plan": (_size, [_p, ctypes.c_char_p, _size]),
    "plcrtu_host_tags_requests": (_size, [_p]),
    "plcrtu_host_tags_read": (_i32, [_p, _p, ctypes.POINTER(Reading), _size, _err]),
}

NAME = "plcrtu_host.dll" if WINDOWS else "libplcrtu_host.so.1"


def candidates() -> List[str]:
    """Where the library is looked for, in order: PLCRTU_LIBRARY; beside this
    package (a wheel built with the libraries in it, or a copy put there);
    the system's own search (the loader's path, the DLL search order)."""
    env = os.environ.get("PLCRTU_LIBRARY")
    if env:
        return [env]
    here = os.path.dirname(os.path.abspath(__file__))
    out = [os.path.join(here, NAME)]
    if not WINDOWS:
        out.append(os.path.join(here, "libplcrtu_host.so"))
        found = ctypes.util.find_library("plcrtu_host")
        out += [NAME] + ([found] if found else [])
    else:
        out.append(NAME)
    return out


_lib: Optional[ctypes.CDLL] = None


def library() -> ctypes.CDLL:
    """The loaded host library, its calls typed; loaded once."""
    global _lib
    if _lib is not None:
        return _lib
    errors = []
    for candidate in candidates():
        if os.path.sep in candidate and not os.path.exists(candidate):
            errors.append(f"{candidate}: no such file")
            continue
        try:
            lib = ctypes.CDLL(candidate, winmode=0) if WINDOWS else ctypes.CDLL(candidate)
        except OSError as e:
            errors.append(f"{candidate}: {e}")
            continue
        try:
            for name, (restype, argtypes) in PROTOTYPES.items():
                fn = getattr(lib, name)
                fn.restype = restype
                fn.argtypes = argtypes
        except AttributeError as e:
            raise LibraryError(f"{candidate} lacks {e}: is it the plcrtu host library?") from e
        if lib.plcrtu_host_abi_version() < ABI_VERSION:
            raise LibraryError(f"{candidate} has interface version {lib.plcrtu_host_abi_version()}, "
                               f"this package needs {ABI_VERSION}")
        _lib = lib
        return lib
    raise LibraryError(f"cannot load the plcrtu host library ({BITS}-bit): " + "; ".join(errors)
                       + ". Build it (cmake --preset native && cmake --build build/native) and install the package "
                       "again, which then takes it in, or set PLCRTU_LIBRARY to its path")
