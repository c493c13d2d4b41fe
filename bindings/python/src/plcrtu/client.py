"""A Modbus RTU client over the driver: the driver builds every frame and
checks every reply's CRC; the client sends the frames, collects the replies
and makes the checks a careful host adds, as the reference host's session
does:

- stale input is dropped and the line left silent before each frame;
- a reply from another station is discarded, and the client listens on;
- an exception reply is spotted from its first bytes and raised at once as
  ExceptionReply, without another try: it is the controller's answer;
- a wrong function code, a wrong byte count, or a write reply that does not
  echo the request is a failed try, like a timeout or a bad CRC;
- each frame gets up to `retries` tries.

    >>> from plcrtu import Client
    >>> with Client(tcp="127.0.0.1:5020") as c:     # or Client("/dev/ttyUSB0", baud=19200)
    ...     c.write("d100", [1, 2, 0x1234])
    ...     c.read("d100", 3)
    [1, 2, 4660]
"""
import time
from typing import Callable, List, Optional, Sequence, Tuple, Union

from . import layout
from .areas import Element, parse_element
from .driver import Driver, Frame, Plan
from .errors import BadReply, CrcError, ExceptionReply, ModbusTimeout, PlcrtuError, TransportError
from .transport import Transport, char_bits, open_transport

EXCEPTION_FLAG = 0x80
EXCEPTION_LEN = 5   # station, function | 0x80, code, CRC
ECHO_LEN = 6        # a write reply echoes station, function, address, quantity or value
# Time the controller may take to act on a request, on top of the line time.
TURNAROUND_S = 0.150


def crc16(data: bytes) -> int:
    """The Modbus CRC, for the one reply the driver never sees: an exception."""
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def _crc_ok(frame: bytes) -> bool:
    return len(frame) >= 3 and crc16(frame[:-2]) == frame[-2] | frame[-1] << 8


class _Try:
    ok, timeout, badcrc, badreply, exception = range(5)


class Client:
    """A client for one controller station over a serial line or TCP.

    port: a serial device (/dev/ttyUSB0, COM3), or tcp="host:port";
    timeout: seconds per reply, None to work it out from the baud rate and
    the frame lengths (plus 150 ms); retries: tries per frame.
    """

    def __init__(self, port: Optional[str] = None, *, tcp: Union[str, Tuple[str, int], None] = None,
                 baud: int = 19200, parity: str = "N", stop: int = 1, station: int = 1,
                 timeout: Optional[float] = None, retries: int = 3, driver: Optional[Driver] = None,
                 transport: Optional[Transport] = None,
                 trace: Optional[Callable[[str, bytes, str], None]] = None):
        if not 1 <= station <= 247:
            raise ValueError(f"station {station}: 1 to 247")
        self.driver = driver or Driver()
        self.transport = transport or open_transport(port, tcp, baud, parity, stop)
        self.station = station
        self.timeout = timeout
        self.retries = max(1, retries)
        self.trace = trace
        # How each try ended, for those who watch a line.
        self.counters = {"frames": 0, "tries": 0, "timeouts": 0, "badcrc": 0, "badreply": 0,
                         "exceptions": 0, "otherstation": 0}

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        self.transport.close()

    # ---- the commands ----------------------------------------------------

    def read(self, element: str, count: int = 1) -> Union[List[int], List[bool]]:
        """count words of a word area (at most 125), as register values; or,
        for a bit area, count groups of 16 bits, as 16 * count booleans."""
        e = parse_element(element)
        data = b"".join(self.run(self.driver.read(e.area, self.station, e.number, count)))
        if e.is_bit:
            return [bool(byte >> j & 1) for byte in data for j in range(8)]
        return _words(data)

    def write(self, element: str, values: Sequence[int]) -> None:
        """One word (function 06) or up to 640 words (function 16) to a word area."""
        e = self._writable(element, want_bit=False)
        if not values:
            raise ValueError("nothing to write")
        self.run(self.driver.write(e.area, self.station, e.number, list(values)))

    def set(self, element: str, on: bool) -> None:
        """Switches one bit of a bit area on or off (function 05)."""
        e = self._writable(element, want_bit=True)
        self.run(self.driver.set_bit(e.area, self.station, e.number, bool(on)))

    def block_read(self, element: str, count: int) -> List[int]:
        """Up to 640 words, in frames of 32, each placed by its frameaddr."""
        e = parse_element(element)
        if e.is_bit:
            raise ValueError(f"{element}: a block read is of a word area")
        plan = self.driver.block_read(e.area, self.station, e.number, count)
        parts = self.run(plan)
        words = [0] * count
        for i, (f, part) in enumerate(zip(plan.frames, parts)):
            got = _words(part)
            at = f.frameaddr - e.number
            if at < 0 or len(got) != f.framewords or at + len(got) > count:
                raise PlcrtuError(f"the plan's frame {i + 1} (element {f.frameaddr}, {f.framewords} words) lies "
                                  "outside the block asked for")
            words[at:at + len(got)] = got
        return words

    def block_write(self, element: str, values: Sequence[int]) -> None:
        """Up to 3200 words, in frames of 32."""
        e = self._writable(element, want_bit=False)
        if not values:
            raise ValueError("nothing to write")
        self.run(self.driver.block_write(e.area, self.station, e.number, list(values)))

    # ---- running a plan ----------------------------------------------------

    def run(self, plan: Plan) -> List[bytes]:
        """Sends every frame of the plan in order; returns each frame's data."""
        if not plan.frames:
            raise PlcrtuError("the driver built no frame for this request")
        out = []
        for k, f in enumerate(plan.frames, 1):
            self.counters["frames"] += 1
            other_before = self.counters["otherstation"]
            result, why, data = _Try.timeout, "", b""
            for _ in range(self.retries):
                self.counters["tries"] += 1
                result, why, data = self._try(k, f)
                key = {_Try.timeout: "timeouts", _Try.badcrc: "badcrc", _Try.badreply: "badreply",
                       _Try.exception: "exceptions"}.get(result)
                if key:
                    self.counters[key] += 1
                if result in (_Try.ok, _Try.exception):
                    break
            if result == _Try.ok:
                out.append(data)
                continue
            tries = f"{self.retries} {'try' if self.retries == 1 else 'tries'}"
            where = f" (frame {k} of {len(plan.frames)})" if len(plan.frames) > 1 else ""
            station = f"station {f.data[0]}"
            if result == _Try.exception:
                raise ExceptionReply(data[2], data[0], why + where)
            if result == _Try.badcrc:
                raise CrcError(f"reply CRC bad from {station} after {tries}{where}")
            if result == _Try.badreply:
                raise BadReply(f"{why} after {tries}{where}")
            msg = f"timeout after {tries} waiting for {f.recvlen} bytes from {station}"
            if why:
                msg += f" ({why})"
            if self.counters["otherstation"] > other_before:
                msg += f"; discarded {self.counters['otherstation'] - other_before} replies from other stations"
            raise ModbusTimeout(msg + where)
        return out

    def reply_timeout(self, f: Frame) -> float:
        if self.timeout is not None:
            return self.timeout
        t = self.transport
        return (f.sendlen + f.recvlen) * char_bits(t.parity, t.stop) / t.baud + 0.001 + TURNAROUND_S

    def _trace(self, direction: str, data: bytes, note: str = "") -> None:
        if self.trace:
            self.trace(direction, bytes(data), note)

    def _try(self, k: int, f: Frame) -> Tuple[int, str, bytes]:
        station, fc = f.data[0], f.data[1]
        is_read = f.datalen > 0 or f.dataoff > 0
        origin = f"station {station}"
        t = self.transport
        t.flush()
        t.quiet(limit_s=self.reply_timeout(f))
        self._trace("->", f.data, f"frame {k}")
        t.send(f.data)
        deadline = time.monotonic() + self.reply_timeout(f)
        buf = bytearray()
        while True:
            if len(buf) >= 2 and buf[0] != station:
                # Another station answering on a shared line: skip its frame.
                n = 0
                if buf[1] & EXCEPTION_FLAG:
                    n = EXCEPTION_LEN
                elif not is_read:
                    n = f.recvlen
                elif len(buf) >= 3:
                    n = buf[2] + 5
                if n and len(buf) >= n:
                    self._trace("<-", buf[:n], f"from station {buf[0]}: discarded")
                    self.counters["otherstation"] += 1
                    del buf[:n]
                    continue
            elif len(buf) >= 2 and buf[1] == fc | EXCEPTION_FLAG:
                if len(buf) >= EXCEPTION_LEN:
                    reply = bytes(buf[:EXCEPTION_LEN])
                    self._trace("<-", reply)
                    if not _crc_ok(reply):
                        return _Try.badcrc, "reply CRC bad", b""
                    code = reply[2]
                    text = ExceptionReply(code, station).args[0]
                    return _Try.exception, text, reply
            elif len(buf) >= 2 and buf[1] != fc:
                self._trace("<-", buf)
                return (_Try.badreply, f"unexpected function code {buf[1]:02X} in the reply from {origin} "
                        f"(sent {fc:02X})", b"")
            elif len(buf) >= f.recvlen:
                reply = bytes(buf[:f.recvlen])
                self._trace("<-", reply)
                data = self.driver.check(k, reply)
                if data is None:
                    return _Try.badcrc, "reply CRC bad", b""
                if is_read and f.datalen <= 0xFF and reply[2] != f.datalen:
                    return _Try.badreply, f"reply byte count {reply[2]} from {origin}, expected {f.datalen}", b""
                if not is_read and len(f.data) >= ECHO_LEN and reply[:ECHO_LEN] != f.data[:ECHO_LEN]:
                    return _Try.badreply, f"the reply from {origin} does not echo the request", b""
                return _Try.ok, "", data
            left = deadline - time.monotonic()
            chunk = t.recv(left) if left > 0 else b""
            if not chunk:
                if buf:
                    self._trace("<-", buf, "incomplete")
                return _Try.timeout, f"last try got {len(buf)}" if buf else "", b""
            buf += chunk

    def _writable(self, element: str, want_bit: bool) -> Element:
        e = parse_element(element)
        if e.is_bit != want_bit:
            raise ValueError(f"{element}: {'set is for bit areas' if want_bit else 'write words to a word area; set a bit'}")
        if not e.writable:
            raise ValueError(f"{element}: {e.area} is an input area and cannot be written")
        return e


def _words(data: bytes) -> List[int]:
    return [data[i] << 8 | data[i + 1] for i in range(0, len(data) - 1, 2)]
