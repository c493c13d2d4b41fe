"""Starts the hostile peers of the conformance table on loopback, runs one
runner with their addresses in PLCRTU_PEERS ("silent=127.0.0.1:40001,..."),
and stops them when it ends. Every language's runner goes through this, so
each meets the same peers.

    with_peers.py -- COMMAND ARGS...
"""
import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "hostile"), os.path.join(HERE, "..", "support")]

import peers  # noqa: E402  (tests/hostile/peers.py)

# How long a runner may take at most; the peers go with it.
LIMIT_S = 600


def echoing(line):
    """An adapter that hears its own transmission: each request comes back
    before the answer."""
    while True:
        req = line.request()
        if req is None:
            return
        line.send(req + peers.answer(req))


def closing(line):
    """Takes the connection and closes it at the first request."""
    line.request()
    line.conn.shutdown(socket.SHUT_RDWR)


BEHAVIOURS = {
    "silent": peers.silent,
    "late": peers.late(150),
    "stream": peers.other_station_stream,
    "junk": peers.junk,
    "double": peers.double,
    "echo": echoing,
    "closing": closing,
    "wrongcount": peers.wrong_count,
}


def main():
    if "--" not in sys.argv:
        sys.exit("usage: with_peers.py -- COMMAND ARGS...")
    command = sys.argv[sys.argv.index("--") + 1:]
    running = {name: peers.Peer(b) for name, b in BEHAVIOURS.items()}
    env = dict(os.environ, PLCRTU_PEERS=",".join(f"{n}=127.0.0.1:{p.port}" for n, p in running.items()))
    try:
        proc = subprocess.Popen(command, env=env)
        deadline = time.monotonic() + LIMIT_S
        while proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
            print(f"with_peers.py: {command[0]} ran past {LIMIT_S} s and was stopped", file=sys.stderr)
            return 1
        return proc.returncode
    finally:
        for p in running.values():
            p.close()


if __name__ == "__main__":
    sys.exit(main())
