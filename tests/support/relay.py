"""A TCP relay on a free loopback port to a server the test started, for a
test that must make a peer go quiet: swallow(data, requests) says whether a
chunk is dropped on its way (requests: from the client to the server). The
relay reads in chunks as they come, so a peer that writes a request in one
write has it in one chunk. drop() closes every connection open now, as a
device server's idle timeout does. Plain Python, no pytest."""
import socket
import threading


class Relay:
    def __init__(self, upstream_port, swallow=None):
        self.upstream = upstream_port
        self.swallow = swallow or (lambda data, requests: False)
        self.stopping = False
        self.conns = []
        self.lock = threading.Lock()
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self._accept, args=(self.server,), daemon=True).start()

    def _accept(self, server):
        while not self.stopping:
            try:
                c, _ = server.accept()
            except OSError:
                return
            u = socket.create_connection(("127.0.0.1", self.upstream), timeout=5)
            with self.lock:
                self.conns = [s for s in self.conns if s.fileno() >= 0] + [c, u]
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

    def drop(self):
        with self.lock:
            conns, self.conns = self.conns, []
        for s in conns:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def close(self):
        self.stopping = True
        self.server.close()
