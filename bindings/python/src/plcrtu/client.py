"""A line to controllers through the plcrtu host library: the library runs
every exchange (timeouts, retries, the reply checks, stale and late input)
and refuses what the controllers cannot serve as asked; this class is its
Python face: exceptions, lists, a context manager.

    >>> import plcrtu
    >>> with plcrtu.Client("sim") as c:          # or "rtu-tcp:127.0.0.1:5020", "serial:/dev/ttyUSB0?baud=9600"
    ...     c.write("d100", [1, 2, 3])
    ...     c.read("d100", 3)
    [1, 2, 3]
"""
import ctypes
import math
from typing import Callable, List, Optional, Sequence, Union

from . import _native
from .errors import PlcrtuError, Refused, error
from .tags import Tags

Trace = Callable[[str, bytes, str, str, float], None]


def _raise_on(kind: int, err: _native.Error) -> None:
    if kind:
        raise error(kind, err.station, err.code, err.text.decode("utf-8", "replace"))


def _words(values: Sequence[int]):
    arr = (ctypes.c_uint16 * max(len(values), 1))()
    for i, v in enumerate(values):
        if not isinstance(v, int) or not -32768 <= v <= 65535:
            raise Refused(f"word {i}: {v!r} is not a 16-bit value (0 to 65535, or -32768 to -1)")
        arr[i] = v & 0xFFFF
    return arr


def _value_text(value: Union[int, float, str]) -> str:
    if isinstance(value, bool):
        raise Refused(f"{value!r}: a typed value is a number or a string")
    if isinstance(value, float):
        # repr is the shortest text that reads back as the same float.
        return repr(value) if math.isfinite(value) else str(value)
    return str(value)


class Client:
    """A line opened from one string (see plcrtu_host.h): "sim",
    "sim?stations=1,2&faults=drop=0.1", "serial:/dev/ttyUSB0?baud=19200&parity=E",
    "rtu-tcp:HOST:PORT", "modbus-tcp:HOST:PORT".

    station: the station the calls go to unless a call names another;
    timeout: milliseconds per reply (None: from the baud rate, plus 500 ms);
    tries: tries per frame; driver: the driver library's path (None: the one
    beside the host library); trace: called with (direction, bytes, verdict,
    note, seconds) for every frame and note, on the calling thread.

    One thread at a time per Client; Clients on different threads run their
    exchanges one after the other (the driver is process-wide).
    """

    def __init__(self, line: str = "sim", *, station: int = 1, timeout: Optional[int] = None, tries: int = 3,
                 driver: Optional[str] = None, trace: Optional[Trace] = None):
        self._lib = _native.library()
        self.station = station
        self._handle = ctypes.c_void_p()
        err = _native.Error()
        _raise_on(self._lib.plcrtu_host_open(line.encode(), driver.encode() if driver else None,
                                             ctypes.byref(self._handle), ctypes.byref(err)), err)
        self.line = line
        self._trace_fn = None
        self._trace = None
        self._timeout = None
        self._tries = 3
        try:
            if timeout is not None:
                self.timeout = timeout
            self.tries = tries
            if trace is not None:
                self.trace = trace
        except PlcrtuError:
            self.close()
            raise

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self):
        self.close()

    def close(self) -> None:
        handle = getattr(self, "_handle", None)
        if handle:
            self._lib.plcrtu_host_close(handle)
            self._handle = ctypes.c_void_p()

    def _call(self, name: str, *args) -> None:
        if not self._handle:
            raise PlcrtuError(f"{self.line}: the line is closed")
        err = _native.Error()
        _raise_on(getattr(self._lib, name)(self._handle, *args, ctypes.byref(err)), err)

    @property
    def timeout(self) -> Optional[int]:
        return self._timeout

    @timeout.setter
    def timeout(self, ms: Optional[int]) -> None:
        self._call("plcrtu_host_set_timeout", ms or 0)
        self._timeout = ms

    @property
    def tries(self) -> int:
        return self._tries

    @tries.setter
    def tries(self, n: int) -> None:
        self._call("plcrtu_host_set_tries", n)
        self._tries = n

    @property
    def trace(self) -> Optional[Trace]:
        return self._trace

    @trace.setter
    def trace(self, fn: Optional[Trace]) -> None:
        if fn is None:
            self._call("plcrtu_host_set_trace", _native.TraceFn(), None)
            self._trace_fn = None
        else:
            def hand(_user, event):
                e = event.contents
                fn(e.direction.decode(), ctypes.string_at(e.bytes, e.length) if e.length else b"",
                   e.verdict.decode(), e.note.decode("utf-8", "replace"), e.seconds)
            # Kept on the object: the library calls it for as long as the line lives.
            self._trace_fn = _native.TraceFn(hand)
            self._call("plcrtu_host_set_trace", self._trace_fn, None)
        self._trace = fn

    def _st(self, station: Optional[int]) -> int:
        s = self.station if station is None else station
        if not isinstance(s, int) or not 0 <= s <= 0xFFFFFFFF:
            raise Refused(f"station {s!r}: 1 to 247")
        return s

    # ---- words and bits ----------------------------------------------------

    def read(self, element: str, count: int = 1, *, station: Optional[int] = None) -> Union[List[int], List[bool]]:
        """count words of a word area as register values, or count bits of a
        bit area as booleans: read_words or read_bits by the element's area."""
        if self._lib.plcrtu_host_element_kind(element.encode()) == _native.ELEMENT_BIT:
            return self.read_bits(element, count, station=station)
        return self.read_words(element, count, station=station)

    def read_words(self, element: str, count: int = 1, *, station: Optional[int] = None) -> List[int]:
        """1 to 125 words of a word area."""
        if count < 0:
            raise Refused(f"{element}: {count} words")
        buf = (ctypes.c_uint16 * max(count, 1))()
        self._call("plcrtu_host_read_words", self._st(station), element.encode(), buf, count)
        return list(buf[:count])

    def read_bits(self, element: str, count: int = 1, *, station: Optional[int] = None) -> List[bool]:
        """1 to 2000 bits of a bit area."""
        if count < 0:
            raise Refused(f"{element}: {count} bits")
        buf = (ctypes.c_uint8 * max(count, 1))()
        self._call("plcrtu_host_read_bits", self._st(station), element.encode(), buf, count)
        return [bool(b) for b in buf[:count]]

    def write(self, element: str, values: Sequence[int], *, station: Optional[int] = None) -> None:
        """1 to 640 words to a word area (one word: function 06)."""
        self._call("plcrtu_host_write_words", self._st(station), element.encode(), _words(values), len(values))

    def set(self, element: str, on: bool, *, station: Optional[int] = None) -> None:
        """Switches one bit of a bit area on or off (function 05)."""
        self._call("plcrtu_host_set_bit", self._st(station), element.encode(), 1 if on else 0)

    def block_read(self, element: str, count: int, *, station: Optional[int] = None) -> List[int]:
        """1 to 640 words, in frames of 32."""
        if count < 0:
            raise Refused(f"{element}: {count} words")
        buf = (ctypes.c_uint16 * max(count, 1))()
        self._call("plcrtu_host_block_read", self._st(station), element.encode(), buf, count)
        return list(buf[:count])

    def block_write(self, element: str, values: Sequence[int], *, station: Optional[int] = None) -> None:
        """1 to 3200 words, in frames of 32."""
        self._call("plcrtu_host_block_write", self._st(station), element.encode(), _words(values), len(values))

    # ---- typed values ------------------------------------------------------

    def read_value(self, element: str, type: str = "u16", order: str = "ABCD", *,
                   station: Optional[int] = None) -> Union[int, float, str]:
        """One value: type u16 s16 hex u32 s32 f32 f64 or str:N; order ABCD
        CDAB BADC DCBA. Integers come back as int, floats as float, strings
        as str."""
        number = ctypes.c_double()
        text = ctypes.create_string_buffer(_native.TEXT_MAX)
        self._call("plcrtu_host_read_value", self._st(station), element.encode(), type.encode(), order.encode(),
                   ctypes.byref(number), text, len(text))
        if type.startswith("str"):
            return text.value.decode("utf-8", "replace")
        if type in ("f32", "f64"):
            return number.value
        return int(number.value)

    def write_value(self, element: str, value: Union[int, float, str], type: str = "u16", order: str = "ABCD", *,
                    station: Optional[int] = None) -> None:
        """Writes one value, checked against its type's range first."""
        self._call("plcrtu_host_write_value", self._st(station), element.encode(), type.encode(), order.encode(),
                   _value_text(value).encode())

    # ---- tag lists ---------------------------------------------------------

    def read_tags(self, tags: Tags) -> dict:
        """Reads every tag once through the list's compiled plan: a dict of
        name -> value for the tags read; raises the first failure when any
        request failed (its readings are on the exception as .readings)."""
        readings = tags.read(self)
        failed = [r for r in readings if r.error]
        values = {r.name: r.value for r in readings if not r.error}
        if failed:
            first = failed[0].error
            first.readings = readings
            raise first
        return values
