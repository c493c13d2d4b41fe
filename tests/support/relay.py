"""A TCP relay on a free loopback port to a server the test started, for a
test that must make a peer go quiet: swallow(data, requests) says whether a
chunk is dropped on its way (requests: from the client to the server). The
relay reads in chunks as they come, so a peer that writes a request in one
write has it in one chunk. Plain Python, no pytest."""
import socket
import threading


class Relay:
    def __init__(self, upstream_port, swallow=None):
        self.upstream = upstream_port
        self.swallow = swallow or (lambda data, requests: False)
        self.stopping = False
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopping:
            try:
                c, _ = self.server.accept()
            except OSError:
                return
            u = socket.create_connection(("127.0.0.1", self.upstream), timeout=5)
            threading.Thread(target=self._pump, args=(c, u, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(u, c, False), daemon=True).start()

    def _pump(self, a, b, requests):
        try:
            while True:
                data = a.recv(4096)
                if not data:
                    break
                if not self.swallow(data, requests):
                    b.sendall(data)
        except OSError:
            pass
        # One side gone: both directions end, as the peer's own would.
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def close(self):
        self.stopping = True
        self.server.close()
