"""Loopback ports for the servers a test or a benchmark starts: a free one to
give a server, and a bounded wait until the server accepts on it. Plain
Python, no pytest: the benchmarks import it too."""
import socket
import time


def free_port():
    """A port nothing listens on now. A server started on it a moment later
    can still lose it to another; the callers' servers fail loudly if so."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10, proc=None):
    """Until something accepts on 127.0.0.1:port; bounded, and given up at
    once if proc (the server) has exited."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            if proc is not None and proc.poll() is not None:
                raise RuntimeError(f"the server for 127.0.0.1:{port} exited with {proc.returncode}")
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on 127.0.0.1:{port} after {timeout} s")
