"""plcrtu: controllers on a Modbus RTU line from Python, through the plcrtu
host library.

- Client: a line opened from one string ("sim", "serial:/dev/ttyUSB0?baud=19200",
  "rtu-tcp:HOST:PORT", "modbus-tcp:HOST:PORT"), with words, bits, blocks,
  typed values and tag lists. The host library runs every exchange; errors
  are exceptions carrying kind, station and code.
- Tags: a tag list (CSV), compiled by the library into the fewest requests.
- Driver: the driver itself, over ctypes, for hosts that want its frame
  plans (build a request, read the plan, hand a reply to the check).

    >>> import plcrtu
    >>> with plcrtu.Client("sim") as c:
    ...     c.write_value("d100", 21.5, "f32")
    ...     c.read_value("d100", "f32")
    21.5

The host library is found through PLCRTU_LIBRARY (a path), beside this
package, or by the system's own search (libplcrtu_host.so.1, plcrtu_host.dll,
of the interpreter's width); it finds the driver beside itself.
"""
from .client import Client
from .driver import BITS, BindFun, Driver, Frame, Plan, load_library
from .errors import (BadReply, CrcError, ExceptionReply, LibraryError, ModbusTimeout, PlcrtuError, Refused,
                     TransportError)
from .layout import PlcRequest
from .tags import Reading, Tags

__version__ = "1.0.0"

__all__ = [
    "Client", "Tags", "Reading",
    "BITS", "BindFun", "Driver", "Frame", "Plan", "load_library",
    "BadReply", "CrcError", "ExceptionReply", "LibraryError", "ModbusTimeout", "PlcrtuError", "Refused",
    "TransportError", "PlcRequest",
]
