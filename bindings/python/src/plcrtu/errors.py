"""The exceptions of the plcrtu package: one for each kind of failure the
host library reports, every one a PlcrtuError carrying the kind, the
station and the exception code."""
from typing import Dict, Type


class PlcrtuError(Exception):
    """A call the host library could not do. kind is its name ("timeout",
    "crc", ...), station the station the call was for (0 where none), code
    the controller's exception code (0 unless kind is "exception")."""

    kind = "error"

    def __init__(self, text: str, station: int = 0, code: int = 0):
        super().__init__(text)
        self.text = text
        self.station = station
        self.code = code


class LibraryError(PlcrtuError):
    """The host library could not be found or loaded."""
    kind = "library"


class Refused(PlcrtuError, ValueError):
    """Refused input: nothing was sent (an element past its area's end, a
    count over a limit, a value out of its type's range, a bad line text)."""
    kind = "refused"


class ModbusTimeout(PlcrtuError):
    """No complete reply within the timeout, on every try."""
    kind = "timeout"


class CrcError(PlcrtuError):
    """Every try got a reply whose CRC did not match."""
    kind = "crc"


class ExceptionReply(PlcrtuError):
    """The controller answered with a Modbus exception (code). This is its
    answer, so it is not tried again."""
    kind = "exception"


class TransportError(PlcrtuError):
    """The line or the connection failed: closed, unplugged, refused."""
    kind = "io"


class BadReply(PlcrtuError):
    """Every try got a reply that was not the answer to the request."""
    kind = "badreply"


# By the library's kind numbers (plcrtu_host_kind).
BY_KIND: Dict[int, Type[PlcrtuError]] = {1: Refused, 2: ModbusTimeout, 3: CrcError, 4: ExceptionReply,
                                         5: TransportError, 6: BadReply}


def error(kind: int, station: int, code: int, text: str) -> PlcrtuError:
    return BY_KIND.get(kind, PlcrtuError)(text, station, code)
