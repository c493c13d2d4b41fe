"""Byte transports for the client: a serial line (pyserial) or RTU frames over
a TCP byte stream, as serial device servers carry them."""
import select
import socket
import time
from typing import Optional, Tuple, Union

from .errors import TransportError

# The gap that marks a new frame on a byte stream, where there is no baud rate.
STREAM_SILENCE_S = 0.002


def char_bits(parity: str, stop: int) -> int:
    """Bits on the line per character: start, 8 data, parity, stop."""
    return 1 + 8 + (0 if parity == "N" else 1) + stop


class Transport:
    """What the client needs of a line."""

    name = "transport"
    baud = 19200
    parity = "N"
    stop = 1

    def silence_s(self) -> float:
        """The silent interval that starts a frame."""
        return STREAM_SILENCE_S

    def flush(self) -> None:
        """Drops whatever has arrived and not been read."""
        raise NotImplementedError

    def send(self, data: bytes) -> None:
        raise NotImplementedError

    def recv(self, timeout_s: float) -> bytes:
        """Waits up to timeout_s for at least one byte; b"" on timeout.
        Raises TransportError when the line is gone."""
        raise NotImplementedError

    def quiet(self, limit_s: float = 1.0) -> None:
        """Waits for the line to stay silent for the interframe gap, dropping
        what still arrives; gives up waiting after limit_s."""
        end = time.monotonic() + limit_s
        gap = self.silence_s()
        while time.monotonic() < end and self.recv(gap):
            pass

    def close(self) -> None:
        pass


class TcpTransport(Transport):
    def __init__(self, address: Union[str, Tuple[str, int]], connect_timeout_s: float = 5.0):
        if isinstance(address, str):
            host, sep, port = address.rpartition(":")
            if not sep or not port.isdigit():
                raise ValueError(f"{address!r}: expected host:port")
            address = (host.strip("[]"), int(port))
        self.name = f"{address[0]}:{address[1]}"
        try:
            self.sock = socket.create_connection(address, timeout=connect_timeout_s)
        except OSError as e:
            raise TransportError(f"cannot connect to {self.name}: {e}") from e
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.setblocking(False)

    def flush(self) -> None:
        while self.recv(0):
            pass

    def send(self, data: bytes) -> None:
        try:
            self.sock.setblocking(True)
            self.sock.settimeout(5.0)
            self.sock.sendall(data)
        except OSError as e:
            raise TransportError(f"cannot send to {self.name}: {e}") from e
        finally:
            self.sock.setblocking(False)

    def recv(self, timeout_s: float) -> bytes:
        ready, _, _ = select.select([self.sock], [], [], max(timeout_s, 0))
        if not ready:
            return b""
        try:
            data = self.sock.recv(4096)
        except BlockingIOError:
            return b""
        except OSError as e:
            raise TransportError(f"{self.name}: {e}") from e
        if not data:
            raise TransportError(f"{self.name} closed the connection")
        return data

    def close(self) -> None:
        self.sock.close()


class SerialTransport(Transport):
    def __init__(self, device: str, baud: int = 19200, parity: str = "N", stop: int = 1):
        try:
            import serial  # pyserial
        except ImportError as e:
            raise TransportError("a serial line needs pyserial (pip install pyserial, Debian python3-serial)") from e
        if parity not in ("N", "E", "O") or stop not in (1, 2):
            raise ValueError("parity is N, E or O and stop is 1 or 2")
        self.name, self.baud, self.parity, self.stop = device, baud, parity, stop
        try:
            self.port = serial.Serial(device, baudrate=baud, parity=parity, stopbits=stop, bytesize=8, timeout=0)
        except (serial.SerialException, OSError) as e:
            raise TransportError(f"cannot open {device}: {e}") from e
        self._serial = serial

    def silence_s(self) -> float:
        # 3.5 characters, and a fixed 1.75 ms above 19200 baud.
        if self.baud > 19200:
            return 0.00175
        return 3.5 * char_bits(self.parity, self.stop) / self.baud

    def flush(self) -> None:
        self.port.reset_input_buffer()

    def send(self, data: bytes) -> None:
        try:
            self.port.write(data)
            self.port.flush()
        except (self._serial.SerialException, OSError) as e:
            raise TransportError(f"cannot send to {self.name}: {e}") from e

    def recv(self, timeout_s: float) -> bytes:
        end = time.monotonic() + max(timeout_s, 0)
        try:
            while True:
                waiting = self.port.in_waiting
                if waiting:
                    return self.port.read(waiting)
                left = end - time.monotonic()
                if left <= 0:
                    return b""
                self.port.timeout = left
                first = self.port.read(1)
                self.port.timeout = 0
                if first:
                    return first + self.port.read(self.port.in_waiting)
                return b""
        except (self._serial.SerialException, OSError) as e:
            raise TransportError(f"{self.name}: {e}") from e

    def close(self) -> None:
        self.port.close()


def open_transport(port: Optional[str], tcp, baud: int, parity: str, stop: int) -> Transport:
    if (port is None) == (tcp is None):
        raise ValueError("give either a serial port or tcp='host:port'")
    if tcp is not None:
        t: Transport = TcpTransport(tcp)
        t.baud, t.parity, t.stop = baud, parity, stop
        return t
    return SerialTransport(port, baud, parity, stop)
