"""A line to controllers through the plcrtu host library: the library runs
every exchange (timeouts, retries, the reply checks, stale and late input)
and refuses what the controllers cannot serve as asked; this class is its
Python face: exceptions, lists, a context manager.

    >>> import plcrtu
    >>> with plcrtu.Client("sim") as c:          # or "rtu-tcp:192.0.2.10:4001", "serial:/dev/ttyUSB0?baud=9600"
    ...     c.write("d100", [1, 2, 3])
    ...     c.read("d100", 3)
    [1, 2, 3]
"""
import ctypes
import math
from typing import Callable, List, Optional, Sequence, Union

from . import _native
from .errors import PlcrtuError, Refused, error
from .tags import Reading, Tags

Trace = Callable[[str, bytes, str, str, float], None]

LINE_FORMS = ('"serial:DEVICE?baud=N&parity=N|E|O", "rtu-tcp:HOST:PORT", "modbus-tcp:HOST:PORT" '
              'or "sim" for the simulated controller')

# What one call takes at most, as the host library refuses beyond it: the
# binding checks them first so that no buffer is sized by a caller's count.
MAX_READ_WORDS = 125
MAX_READ_BITS = 2000
MAX_BLOCK_READ = 640
MAX_WRITE_WORDS = 640
MAX_BLOCK_WRITE = 3200
STATION_MIN, STATION_MAX = 1, 247

# A reading the library has not filled: no kind the library reports.
_NOT_READ = -1


def _raise_on(kind: int, err: _native.Error) -> None:
    if kind:
        raise error(kind, err.station, err.code, err.text.decode("utf-8", "replace"))


def _is_int(v) -> bool:
    return isinstance(v, int) and not isinstance(v, bool)


def _text_arg(what: str, v) -> bytes:
    if not isinstance(v, str):
        raise TypeError(f"{what} {v!r}: a str")
    if "\0" in v:
        raise Refused(f"{what} {v!r}: a NUL in the text")
    return v.encode()


def _count(element: str, count, most: int, what: str) -> int:
    if not _is_int(count):
        raise TypeError(f"{element}: count {count!r} is not an int")
    if not 1 <= count <= most:
        raise Refused(f"{element}: {count} {what}: 1 to {most} in one call")
    return count


def _words(element: str, values: Sequence[int], most: int):
    if isinstance(values, (str, bytes)) or not hasattr(values, "__len__"):
        raise TypeError(f"{element}: words {values!r}: a sequence of ints")
    if not 1 <= len(values) <= most:
        raise Refused(f"{element}: {len(values)} words: 1 to {most} in one call")
    arr = (ctypes.c_uint16 * len(values))()
    for i, v in enumerate(values):
        if not _is_int(v):
            raise TypeError(f"{element}: word {i}: {v!r} is not an int")
        if not -32768 <= v <= 65535:
            raise Refused(f"{element}: word {i}: {v!r} is not a 16-bit value (0 to 65535, or -32768 to -1)")
        arr[i] = v & 0xFFFF
    return arr


def _value_text(value: Union[int, float, str]) -> str:
    if isinstance(value, bool) or not isinstance(value, (int, float, str)):
        raise TypeError(f"{value!r}: a typed value is an int, a float or a str")
    if isinstance(value, float):
        # repr is the shortest text that reads back as the same double.
        return repr(value) if math.isfinite(value) else str(value)
    return str(value)


class Client:
    """A line opened from one string (see plcrtu_host.h):
    "serial:/dev/ttyUSB0?baud=19200&parity=E", "rtu-tcp:HOST:PORT",
    "modbus-tcp:HOST:PORT", or "sim" ("sim?stations=1,2&faults=drop=0.1")
    for the simulated controller. There is no default: no line given is
    refused (Refused, naming these forms), never the simulator.

    Every argument is checked before anything is sent: a wrong type raises
    TypeError, a value out of range (a station outside 1 to 247, a count
    over a call's limit) Refused, which is a ValueError.

    station: the station the calls go to unless a call names another;
    timeout: milliseconds per reply (None: from the baud rate, plus 500 ms);
    tries: tries per frame; driver: the driver library's path (None: the one
    beside the host library); trace: called with (direction, bytes, verdict,
    note, seconds) for every frame and note, on the calling thread.

    One thread at a time per Client; Clients on different threads run their
    exchanges one after the other (the driver is process-wide).
    """

    def __init__(self, line: Optional[str] = None, *, station: int = 1, timeout: Optional[int] = None,
                 tries: int = 3, driver: Optional[str] = None, trace: Optional[Trace] = None):
        # No line is never the simulator: that would be readings no controller holds.
        if line is None or (isinstance(line, str) and not line.strip()):
            raise Refused(f"no line given: {LINE_FORMS}")
        encoded = _text_arg("line", line)
        self.line = line
        self.station = self._check_station(station)
        driverpath = _text_arg("driver", driver) if driver is not None else None
        self._lib = _native.library()
        self._handle = ctypes.c_void_p()
        err = _native.Error()
        _raise_on(self._lib.plcrtu_host_open(encoded, driverpath, ctypes.byref(self._handle), ctypes.byref(err)),
                  err)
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
        if ms is not None and (not _is_int(ms) or not 0 <= ms <= 600000):
            raise (Refused if _is_int(ms) else TypeError)(f"timeout {ms!r}: 1 to 600000 ms, or None (0) for the default")
        self._call("plcrtu_host_set_timeout", ms or 0)
        self._timeout = ms

    @property
    def tries(self) -> int:
        return self._tries

    @tries.setter
    def tries(self, n: int) -> None:
        if not _is_int(n) or not 1 <= n <= 100:
            raise (Refused if _is_int(n) else TypeError)(f"tries {n!r}: 1 to 100 tries per frame")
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

    @staticmethod
    def _check_station(s) -> int:
        if not _is_int(s):
            raise TypeError(f"station {s!r}: an int, 1 to 247")
        if not STATION_MIN <= s <= STATION_MAX:
            raise Refused(f"station {s}: a controller answers as station 1 to 247", s if 0 <= s < 2**31 else 0)
        return s

    def _st(self, station: Optional[int]) -> int:
        return self._check_station(self.station if station is None else station)

    # ---- words and bits ----------------------------------------------------

    def read(self, element: str, count: int = 1, *, station: Optional[int] = None) -> Union[List[int], List[bool]]:
        """count words of a word area as register values, or count bits of a
        bit area as booleans: read_words or read_bits by the element's area."""
        if self._lib.plcrtu_host_element_kind(_text_arg("element", element)) == _native.ELEMENT_BIT:
            return self.read_bits(element, count, station=station)
        return self.read_words(element, count, station=station)

    def read_words(self, element: str, count: int = 1, *, station: Optional[int] = None) -> List[int]:
        """1 to 125 words of a word area."""
        el, st = _text_arg("element", element), self._st(station)
        buf = (ctypes.c_uint16 * _count(element, count, MAX_READ_WORDS, "words"))()
        self._call("plcrtu_host_read_words", st, el, buf, count)
        return list(buf[:count])

    def read_bits(self, element: str, count: int = 1, *, station: Optional[int] = None) -> List[bool]:
        """1 to 2000 bits of a bit area."""
        el, st = _text_arg("element", element), self._st(station)
        buf = (ctypes.c_uint8 * _count(element, count, MAX_READ_BITS, "bits"))()
        self._call("plcrtu_host_read_bits", st, el, buf, count)
        return [bool(b) for b in buf[:count]]

    def write(self, element: str, values: Sequence[int], *, station: Optional[int] = None) -> None:
        """1 to 640 words to a word area (one word: function 06)."""
        el, st = _text_arg("element", element), self._st(station)
        self._call("plcrtu_host_write_words", st, el, _words(element, values, MAX_WRITE_WORDS), len(values))

    def set(self, element: str, on: bool, *, station: Optional[int] = None) -> None:
        """Switches one bit of a bit area on or off (function 05)."""
        if not isinstance(on, (bool, int)):
            raise TypeError(f"{element}: {on!r} is not a bool")
        self._call("plcrtu_host_set_bit", self._st(station), _text_arg("element", element), 1 if on else 0)

    def block_read(self, element: str, count: int, *, station: Optional[int] = None) -> List[int]:
        """1 to 640 words, in frames of 32."""
        el, st = _text_arg("element", element), self._st(station)
        buf = (ctypes.c_uint16 * _count(element, count, MAX_BLOCK_READ, "words"))()
        self._call("plcrtu_host_block_read", st, el, buf, count)
        return list(buf[:count])

    def block_write(self, element: str, values: Sequence[int], *, station: Optional[int] = None) -> None:
        """1 to 3200 words, in frames of 32."""
        el, st = _text_arg("element", element), self._st(station)
        self._call("plcrtu_host_block_write", st, el, _words(element, values, MAX_BLOCK_WRITE), len(values))

    # ---- typed values ------------------------------------------------------

    def read_value(self, element: str, type: str = "u16", order: str = "ABCD", *,
                   station: Optional[int] = None) -> Union[int, float, str]:
        """One value: type u16 s16 hex u32 s32 f32 f64 or str:N; order ABCD
        CDAB BADC DCBA. Integers come back as int, floats as float, strings
        as str."""
        el, ty, od = _text_arg("element", element), _text_arg("type", type), _text_arg("order", order)
        number = ctypes.c_double()
        text = ctypes.create_string_buffer(_native.TEXT_MAX)
        self._call("plcrtu_host_read_value", self._st(station), el, ty, od, ctypes.byref(number), text, len(text))
        if type.startswith("str"):
            return text.value.decode("utf-8", "replace")
        if type in ("f32", "f64"):
            return number.value
        return int(number.value)

    def write_value(self, element: str, value: Union[int, float, str], type: str = "u16", order: str = "ABCD", *,
                    station: Optional[int] = None) -> None:
        """Writes one value, checked against its type's range first."""
        el, ty, od = _text_arg("element", element), _text_arg("type", type), _text_arg("order", order)
        self._call("plcrtu_host_write_value", self._st(station), el, ty, od, _text_arg("value", _value_text(value)))

    # ---- tag lists ---------------------------------------------------------

    def readings(self, tags: Tags) -> List[Reading]:
        """Every tag once, in the list's order, each with its value or its
        error: a dead station fails its own tags only. Raises when the call
        as a whole was refused (a closed line, a list that is not a Tags)."""
        if not isinstance(tags, Tags):
            raise TypeError(f"{tags!r}: a plcrtu.Tags")
        n = len(tags)
        out = (_native.Reading * max(n, 1))()
        for i in range(n):
            out[i].kind = _NOT_READ
        if not self._handle:
            raise PlcrtuError(f"{self.line}: the line is closed")
        err = _native.Error()
        kind = self._lib.plcrtu_host_tags_read(self._handle, tags.handle(), out, n, ctypes.byref(err))
        filled = [out[i].kind != _NOT_READ for i in range(n)]
        if kind and not any(filled):
            _raise_on(kind, err)
        call_text = err.text.decode("utf-8", "replace") or "the library left it unread"
        readings = []
        for i, name in enumerate(tags.names):
            r = out[i]
            text = r.text.decode("utf-8", "replace")
            if not filled[i]:
                # Whatever the call said, a reading it did not fill was not read.
                e = error(kind, err.station, err.code, f"{name}: {call_text}") if kind else \
                    PlcrtuError(f"{name}: not read ({call_text})")
                readings.append(Reading(name, None, e.text, e))
            elif r.kind:
                readings.append(Reading(name, None, text, error(r.kind, r.station, r.code, text)))
            elif r.value_kind == _native.VALUE_STRING:
                readings.append(Reading(name, text, text, None))
            elif r.value_kind == _native.VALUE_INTEGER:
                readings.append(Reading(name, int(r.number), text, None))
            else:
                readings.append(Reading(name, r.number, text, None))
        return readings

    def read_tags(self, tags: Tags) -> dict:
        """Reads every tag once through the list's compiled plan: a dict of
        name -> value for every tag, where a tag that could not be read maps
        to its exception (a PlcrtuError) instead of a value, as
        asyncio.gather(return_exceptions=True) gives them."""
        return {r.name: (r.error if r.error else r.value) for r in self.readings(tags)}
