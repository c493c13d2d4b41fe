"""The driver itself over ctypes: load the library, fill the record, bind the
slots through a callback, read the plan back, hand replies to the check.

    >>> from plcrtu import Driver
    >>> d = Driver()                       # the installed driver, or PLCRTU_DRIVER
    >>> plan = d.read("N", station=1, addr=100, count=10)
    >>> plan.frames[0].data.hex(" ")
    '01 03 00 64 00 0a 84 12'
    >>> d.check(1, reply_bytes)            # the data bytes, or None for a bad CRC
"""
import ctypes
import ctypes.util
import os
import struct
import sys
import threading
from typing import List, NamedTuple, Optional, Sequence

from . import layout
from .errors import LibraryError
from .layout import PlcRequest

BITS = struct.calcsize("P") * 8
WINDOWS = sys.platform == "win32"

_voidpp = ctypes.POINTER(ctypes.c_void_p)
# The callback, called with the platform's C convention (cdecl on 32-bit
# Windows, the one convention elsewhere): CFUNCTYPE, never WINFUNCTYPE.
BindFun = ctypes.CFUNCTYPE(None, _voidpp, _voidpp, _voidpp, _voidpp, _voidpp, _voidpp, _voidpp)

# The driver keeps its slots in static cells, so one call at a time.
_call_lock = threading.Lock()


def _pe_bits(path: str) -> Optional[int]:
    """32 or 64 for a PE file's machine, None when it is not one we know."""
    try:
        with open(path, "rb") as f:
            head = f.read(4096)
        (lfanew,) = struct.unpack_from("<I", head, 0x3C)
        if head[:2] != b"MZ" or head[lfanew:lfanew + 4] != b"PE\0\0":
            return None
        (machine,) = struct.unpack_from("<H", head, lfanew + 4)
    except (OSError, struct.error):
        return None
    return {0x014C: 32, 0x8664: 64}.get(machine)


def library_candidates() -> List[str]:
    """Where the driver is looked for, in order: PLCRTU_DRIVER, then the
    installed library by the system's own search (the DLL search order on
    Windows, the dynamic loader's path on Linux)."""
    env = os.environ.get("PLCRTU_DRIVER")
    if env:
        return [env]
    if WINDOWS:
        return ["plcrtu.dll"]
    found = ctypes.util.find_library("plcrtu")
    return ["libplcrtu.so.1"] + ([found] if found else []) + ["libplcrtu.so"]


def load_library(path: Optional[str] = None) -> ctypes.CDLL:
    """Loads the driver. On Windows the DLL must have this process's width:
    a 64-bit Python loads the x64 plcrtu.dll, a 32-bit Python the x86 one."""
    errors = []
    for candidate in [path] if path else library_candidates():
        if WINDOWS and os.path.exists(candidate):
            bits = _pe_bits(candidate)
            if bits is not None and bits != BITS:
                raise LibraryError(f"{candidate} is a {bits}-bit DLL and this Python is {BITS}-bit: load the "
                                   f"{'x64' if BITS == 64 else 'x86'} plcrtu.dll")
        try:
            # winmode=0: the classic DLL search order, which includes PATH.
            lib = ctypes.CDLL(candidate, winmode=0) if WINDOWS else ctypes.CDLL(candidate)
        except OSError as e:
            if WINDOWS and getattr(e, "winerror", None) == 193:
                raise LibraryError(f"{candidate} is not a {BITS}-bit DLL: load the plcrtu.dll that matches this "
                                   f"{BITS}-bit Python") from e
            errors.append(f"{candidate}: {e}")
            continue
        try:
            fn = lib.DllFun
        except AttributeError as e:
            raise LibraryError(f"{candidate} has no DllFun: is it the plcrtu driver?") from e
        fn.restype = ctypes.c_int32
        fn.argtypes = [BindFun]
        return lib
    raise LibraryError("cannot load the plcrtu driver (set PLCRTU_DRIVER to its path): " + "; ".join(errors))


class Frame(NamedTuple):
    """One frame of a plan, as the driver left it in the record."""
    data: bytes        # the frame as built, CRC included
    sendoff: int
    sendlen: int
    recvlen: int       # normal reply length, CRC included
    dataoff: int       # where the data lie in the reply
    datalen: int
    frameaddr: int     # read frames: first element the frame reads
    framewords: int    # block-read frames: registers of the frame


class Plan(NamedTuple):
    op: str            # read, write, set, block_read, block_write
    station: int
    frames: List[Frame]


def _area_byte(area: str) -> int:
    if len(area) != 1 or not area.isascii():
        raise ValueError(f"an area is one letter, not {area!r}")
    return ord(area)


def _word(v: int) -> int:
    if not -32768 <= v <= 65535:
        raise ValueError(f"{v} is not a 16-bit value (0 to 65535, or -32768 to -1)")
    return v & 0xFFFF


class Driver:
    """The driver with the record and buffers a host owns. Not for use from
    several threads at once; each Driver has its own record and buffers."""

    RECV_SIZE = 65536 + 16

    def __init__(self, path: Optional[str] = None):
        self.lib = load_library(path)
        self.path: str = self.lib._name
        self.record = PlcRequest()
        self.sendbuf = (ctypes.c_uint8 * layout.SENDBUF_MINSIZE)()
        self.recvbuf = (ctypes.c_uint8 * self.RECV_SIZE)()
        self.blockbuf = (ctypes.c_uint8 * layout.BLOCKBUF_SIZE(layout.MAXBLOCKWORDS))()
        self.bindcalls = 0
        self._callback = BindFun(self._bind)  # kept alive as long as the Driver

    def _bind(self, sendcell, requestcell, recvcell, blockcell, spare1, spare2, reqtable):
        self.bindcalls += 1
        sendcell[0] = ctypes.addressof(self.sendbuf)
        requestcell[0] = ctypes.addressof(self.record)
        recvcell[0] = ctypes.addressof(self.recvbuf)
        blockcell[0] = ctypes.addressof(self.blockbuf)

    def call(self) -> int:
        """One DllFun call on the record as it stands; returns DllFun's result."""
        with _call_lock:
            return self.lib.DllFun(self._callback)

    def _request(self, area: str, station: int, addr: int, count: int, opcode: int) -> None:
        if not 0 <= station <= 255:
            raise ValueError(f"station {station} is not a byte")
        r = self.record
        r.area = _area_byte(area)
        r.station = station
        r.addr = addr
        r.count = count
        r.opcode = opcode

    def _build(self, op: str, station: int) -> Plan:
        self.call()
        r = self.record
        frames = []
        for i in range(min(r.framenum, layout.MAXFRAMES)):
            off, n = r.sendoff[i], r.sendlen[i]
            data = bytes(self.sendbuf[off:off + n]) if off + n <= len(self.sendbuf) else b""
            read_entry = i < layout.MAXREADFRAMES
            frames.append(Frame(data, off, n, r.recvlen[i], r.dataoff[i], r.datalen[i],
                                r.frameaddr[i] if read_entry else 0, r.framewords[i] if read_entry else 0))
        return Plan(op, station, frames)

    def read(self, area: str, station: int, addr: int, count: int) -> Plan:
        """Words of a word area, or count groups of 16 bits of a bit area."""
        if not 0 <= count <= 0xFFFF:
            raise ValueError(f"count {count} out of range")
        self._request(area, station, addr, count, layout.OP_READ)
        return self._build("read", station)

    def write(self, area: str, station: int, addr: int, words: Sequence[int]) -> Plan:
        """One word (function 06) or up to MAXWORDS words (function 16)."""
        if len(words) > layout.MAXWORDS:
            raise ValueError(f"{len(words)} words: at most {layout.MAXWORDS} in one write")
        self._request(area, station, addr, len(words), layout.OP_WRITE)
        for k, v in enumerate(words):
            v = _word(v)
            self.record.writedata[2 * k] = v & 0xFF
            self.record.writedata[2 * k + 1] = v >> 8
        return self._build("write", station)

    def set_bit(self, area: str, station: int, addr: int, on: bool) -> Plan:
        self._request(area, station, addr, 0, layout.OP_WRITE)
        self.record.bitvalue = 1.0 if on else 0.0
        return self._build("set", station)

    def block_read(self, area: str, station: int, addr: int, count: int) -> Plan:
        """Up to MAXWORDS registers, in frames of FRAMEWORDS."""
        if not 0 <= count <= 0xFFFF:
            raise ValueError(f"count {count} out of range")
        self._request(area, station, addr, count, layout.OP_BLOCKREAD)
        return self._build("block_read", station)

    def block_write(self, area: str, station: int, addr: int, words: Sequence[int]) -> Plan:
        """Up to MAXBLOCKWORDS words from the block buffer, in frames of FRAMEWORDS."""
        if len(words) > layout.MAXBLOCKWORDS:
            raise ValueError(f"{len(words)} words: at most {layout.MAXBLOCKWORDS} in one block write")
        if not 0 <= station <= 255:
            raise ValueError(f"station {station} is not a byte")
        self._request(area, station, 0, 0, layout.OP_BLOCKWRITE)
        b = self.blockbuf
        n = len(words)
        b[layout.BLOCK_OFF_COUNT] = n >> 8
        b[layout.BLOCK_OFF_COUNT + 1] = n & 0xFF
        b[layout.BLOCK_OFF_STATION] = station
        for i, byte in enumerate(struct.pack(">I", addr & 0xFFFFFFFF)):
            b[layout.BLOCK_OFF_ADDR + i] = byte
        for k, v in enumerate(words):
            v = _word(v)
            b[layout.BLOCK_OFF_DATA + 2 * k] = v & 0xFF
            b[layout.BLOCK_OFF_DATA + 2 * k + 1] = v >> 8
        return self._build("block_write", station)

    def check(self, k: int, reply: bytes) -> Optional[bytes]:
        """Hands the reply to frame k (from 1) of the last build to the
        driver's check. Returns the frame's data bytes, as the driver moved
        them to the front of the receive buffer, or None when the driver
        rejects the reply (its CRC does not match)."""
        if not 1 <= k <= layout.MAXFRAMES:
            raise ValueError(f"frame {k}: frames are numbered 1 to {layout.MAXFRAMES}")
        n = min(len(reply), self.RECV_SIZE)
        ctypes.memset(self.recvbuf, 0, self.RECV_SIZE)
        ctypes.memmove(self.recvbuf, bytes(reply[:n]), n)
        self.record.curframe = k
        self.record.opcode = layout.OP_CHECK
        self.call()
        if self.record.recvok != 1:
            return None
        return bytes(self.recvbuf[:self.record.datalen[k - 1]])
