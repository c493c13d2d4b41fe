"""The exceptions of the plcrtu package. Every one is a PlcrtuError."""
from typing import Optional


class PlcrtuError(Exception):
    """Something the driver or a transaction could not do."""


class LibraryError(PlcrtuError):
    """The driver library could not be found or loaded (wrong width, say)."""


class TransportError(PlcrtuError):
    """The line or the connection failed: closed, unplugged, refused."""


class ModbusTimeout(PlcrtuError):
    """No complete reply within the timeout, on every try."""


class CrcError(PlcrtuError):
    """Every try got a reply whose CRC did not match."""


class BadReply(PlcrtuError):
    """Every try got a reply that was not the answer to the request: a wrong
    function code or byte count, or a write reply that did not echo it."""


class ExceptionReply(PlcrtuError):
    """The controller answered with a Modbus exception. This is its answer,
    so it is not tried again."""

    NAMES = {1: "illegal function", 2: "illegal data address", 3: "illegal data value",
             4: "server device failure", 5: "acknowledge", 6: "server device busy"}

    def __init__(self, code: int, station: int, message: Optional[str] = None):
        self.code = code
        self.station = station
        super().__init__(message or f"exception {code:02X} ({self.NAMES.get(code, 'unknown exception code')}) "
                                    f"from station {station}")
