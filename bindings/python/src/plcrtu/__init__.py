"""plcrtu: the plcrtu Modbus RTU driver from Python.

Two levels:

- Driver: the driver itself, over ctypes. Build a request, read the frame
  plan, hand a reply to the driver's check.
- Client: a Modbus RTU client over a serial line (pyserial) or RTU over TCP,
  with timeouts, retries and the reply checks of the reference host.

    >>> import plcrtu
    >>> with plcrtu.Client(tcp="127.0.0.1:5020") as c:
    ...     c.write("d100", [1, 2, 3])
    ...     c.read("d100", 3)
    [1, 2, 3]

The library is found through PLCRTU_LIBRARY (a path) or the system's own
search: libplcrtu.so.1 on Linux, plcrtu.dll on Windows, where the DLL must
have the interpreter's width (x64 for a 64-bit Python, x86 for a 32-bit one).
"""
from .areas import BIT_AREAS, READ_ONLY, WORD_AREAS, Element, parse_element
from .client import Client, crc16
from .driver import BITS, BindFun, Driver, Frame, Plan, load_library
from .errors import (BadReply, CrcError, ExceptionReply, LibraryError, ModbusTimeout, PlcrtuError,
                     TransportError)
from .layout import PlcRequest
from .transport import SerialTransport, TcpTransport, Transport

__version__ = "1.0.0"

__all__ = [
    "BIT_AREAS", "READ_ONLY", "WORD_AREAS", "Element", "parse_element",
    "Client", "crc16", "BITS", "BindFun", "Driver", "Frame", "Plan", "load_library",
    "BadReply", "CrcError", "ExceptionReply", "LibraryError", "ModbusTimeout", "PlcrtuError", "TransportError",
    "PlcRequest", "SerialTransport", "TcpTransport", "Transport",
]
