"""The request record and the constants of plcrtu.h, laid out for ctypes.

The record holds no pointers, so its layout is the same in 32-bit and 64-bit
processes. Every offset below is the header's REQ_OFF_* value (the test suite
reads them from plcrtu.h), and the module refuses to import if ctypes places a
field anywhere else.
"""
import ctypes

# Operation codes (PlcRequest.opcode).
OP_READ = 0
OP_WRITE = 1
OP_CHECK = 2
OP_WRITEWORDS = 3
OP_READWORDS = 4
OP_BLOCKWRITE = 5
OP_BLOCKREAD = 6

# Limits.
MAXWORDS = 640
FRAMEWORDS = 32
MAXFRAMES = 100
MAXBLOCKWORDS = MAXFRAMES * FRAMEWORDS
MAXREADFRAMES = MAXWORDS // FRAMEWORDS

# The block buffer header (slot 4), big-endian.
BLOCK_OFF_COUNT = 0
BLOCK_OFF_STATION = 4
BLOCK_OFF_ADDR = 5
BLOCK_OFF_DATA = 9


def WRITEFRAME_LEN(n: int) -> int:  # noqa: N802 (the header's name)
    """Bytes of a function-16 request of n words, CRC included."""
    return 7 + 2 * n + 2


def BLOCKBUF_SIZE(n: int) -> int:  # noqa: N802 (the header's name)
    """Bytes of a block buffer for n words."""
    return BLOCK_OFF_DATA + 2 * n


# Bytes between block-write frames in the send buffer.
BLOCKSTRIDE = WRITEFRAME_LEN(FRAMEWORDS)

REQTABLE_ENTRIES = 2

# Byte offsets of the record's fields, as plcrtu.h gives them.
REQ_OFF = {
    "area": 0,
    "station": 1,
    "addr": 4,
    "count": 8,
    "opcode": 13,
    "sendlen": 14,
    "sendoff": 214,
    "frameaddr": 416,
    "framewords": 496,
    "framenum": 516,
    "recvlen": 518,
    "dataoff": 718,
    "datalen": 918,
    "curframe": 1127,
    "bitvalue": 1136,
    "recvok": 1144,
    "writedata": 1145,
}

# Sizes a host must provide.
PLCREQUEST_MINSIZE = REQ_OFF["writedata"] + 2 * MAXWORDS
SENDBUF_MINSIZE = MAXFRAMES * BLOCKSTRIDE
SENDBUF_NOBLOCK_MINSIZE = WRITEFRAME_LEN(MAXWORDS)

_u8 = ctypes.c_uint8
_u16 = ctypes.c_uint16


class PlcRequest(ctypes.Structure):
    """The request record: fields marked h are the host's to write, d the
    driver's. Multi-byte fields are in the machine's byte order."""

    _pack_ = 1
    _fields_ = [
        ("area", _u8),                          # h area letter, as a byte: ord("N")
        ("station", _u8),                       # h Modbus station
        ("reserved2", _u8 * 2),
        ("addr", ctypes.c_int32),               # h first element number
        ("count", _u16),                        # h words, or 16-bit groups for a bit read
        ("reserved10", _u8 * 3),
        ("opcode", _u8),                        # h operation code
        ("sendlen", _u16 * MAXFRAMES),          # d frame length, CRC included
        ("sendoff", _u16 * MAXFRAMES),          # d frame offset in the send buffer
        ("reserved414", _u8 * 2),
        ("frameaddr", ctypes.c_int32 * MAXREADFRAMES),  # d first element a read frame reads
        ("framewords", _u8 * MAXREADFRAMES),    # d registers of block-read frame i
        ("framenum", _u16),                     # d frames in the plan
        ("recvlen", _u16 * MAXFRAMES),          # d normal reply length, CRC included
        ("dataoff", _u16 * MAXFRAMES),          # d offset of the data in the reply
        ("datalen", _u16 * MAXFRAMES),          # d data bytes in the reply
        ("reserved1118", _u8 * 9),
        ("curframe", _u8),                      # d/h frame to check, from 1
        ("reserved1128", _u8 * 8),
        ("bitvalue", ctypes.c_double),          # h 1.0 switches a bit on, 0.0 off
        ("recvok", _u8),                        # d 1 when the checked reply's CRC matched
        ("writedata", _u8 * (2 * MAXWORDS)),    # h words to write, low byte first
    ]


def _check_layout() -> None:
    for name, off in REQ_OFF.items():
        got = getattr(PlcRequest, name).offset
        if got != off:
            raise ImportError(f"plcrtu: PlcRequest.{name} lies at {got}, the header says {off}")
    if ctypes.sizeof(PlcRequest) != PLCREQUEST_MINSIZE:
        raise ImportError(f"plcrtu: PlcRequest is {ctypes.sizeof(PlcRequest)} bytes, not {PLCREQUEST_MINSIZE}")


_check_layout()
