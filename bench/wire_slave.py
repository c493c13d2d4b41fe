"""A Modbus RTU slave on a pseudo-terminal that takes the wire's time: each
exchange is answered after the time its request and its answer would take
on a line of the given baud rate (10 bits a character), so that a master on
the pty sees a real line's exchange time without a real line. Serves station
1: function 3 (read registers) and 16 (write registers) over all 65536
registers, whose values start as Initial(address) and change with writes.

  python3 bench/wire_slave.py --link PATH [--baud 115200] [--log FILE]

--log FILE writes a line for each request answered, as it goes out:
"START FUNCTION ADDRESS COUNT", START the time.perf_counter() of the
request's first bytes, so that a benchmark on the same clock can tell when
each request reached the line.

Prints "wire slave ready PATH" once the link exists; stops on SIGTERM.
"""
import argparse
import os
import signal
import struct
import sys
import termios
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from tooltest import crc16  # noqa: E402  the tests' own CRC, apart from the tool's

STATION = 1


def initial(addr):
    return (addr * 31 + 7) & 0xFFFF


def frame_length(buf):
    """The request's length once it can be told, 0 before, -1 for junk."""
    if len(buf) < 2:
        return 0
    if buf[1] == 3:
        return 8
    if buf[1] == 16:
        return 9 + buf[6] if len(buf) >= 7 else 0
    return -1


def wait_until(t):
    # Sleep most of the way, then spin: time.sleep alone overshoots by tens
    # of microseconds, as much as the gateway's own cost.
    left = t - time.perf_counter()
    if left > 0.0005:
        time.sleep(left - 0.0004)
    while time.perf_counter() < t:
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--link", required=True)
    ap.add_argument("--baud", type=int, default=0, help="0: no wire time")
    ap.add_argument("--log", help="a line for each request answered")
    a = ap.parse_args()
    master, slave = os.openpty()
    tty.setraw(slave)
    attrs = termios.tcgetattr(slave)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    name = os.ttyname(slave)
    if os.path.lexists(a.link):
        os.unlink(a.link)
    os.symlink(name, a.link)
    regs = [initial(k) for k in range(0x10000)]
    running = [True]
    signal.signal(signal.SIGTERM, lambda *_: running.__setitem__(0, False))
    print(f"wire slave ready {a.link}", flush=True)
    buf = b""
    log = open(a.log, "w", buffering=1) if a.log else None
    import select
    try:
        while running[0]:
            r, _, _ = select.select([master], [], [], 0.2)
            if not r:
                buf = b""  # a silence ends whatever came before
                continue
            got = os.read(master, 4096)
            if not buf:
                start = time.perf_counter()  # the frame's first bytes
            buf += got
            while True:
                n = frame_length(buf)
                if n < 0 or len(buf) > 300:
                    buf = b""
                    break
                if n == 0 or len(buf) < n:
                    break
                req, buf = buf[:n], buf[n:]
                first, start = start, time.perf_counter()
                if struct.unpack("<H", req[-2:])[0] != crc16(req[:-2]) or req[0] != STATION:
                    continue
                addr, qty = struct.unpack(">HH", req[2:6])
                if req[1] == 3:
                    body = struct.pack(">BBB", STATION, 3, 2 * qty) + b"".join(
                        struct.pack(">H", regs[(addr + k) & 0xFFFF]) for k in range(qty))
                else:
                    for k in range(qty):
                        regs[(addr + k) & 0xFFFF] = struct.unpack(">H", req[7 + 2 * k:9 + 2 * k])[0]
                    body = req[:6]
                reply = body + struct.pack("<H", crc16(body))
                if a.baud:
                    wait_until(first + (len(req) + len(reply)) * 10 / a.baud)
                os.write(master, reply)
                if log:
                    log.write(f"{first:.6f} {req[1]} {addr} {qty}\n")
    finally:
        os.unlink(a.link)
        if log:
            log.close()


if __name__ == "__main__":
    main()
