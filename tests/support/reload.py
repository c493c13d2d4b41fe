"""What the tests of serve's reload share: the SIGHUP and the line serve
says of it, and a Modbus TCP client reading on one connection throughout."""
import queue
import signal
import threading
import time


def reload(proc, said, timeout=20):
    """SIGHUP to serve; the first line it then says of a reload, taken from
    said (a queue of its standard error's lines)."""
    proc.send_signal(signal.SIGHUP)
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            line = said.get(timeout=max(0.1, deadline - time.time()))
        except queue.Empty:
            break
        if line.startswith("plcrtu serve: reload"):
            return line
    raise AssertionError("serve said nothing of the reload")


class Reader:
    """A Modbus TCP client (a Raw of tests/gateway/gwcommon.py) that reads
    one register without a pause, on its one connection, from a thread of
    its own, until stopped: every failure and every value kept."""

    def __init__(self, client, addr):
        self.client = client
        self.addr, self.reads, self.failures = addr, 0, []
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            try:
                self.client.read_regs(1, self.addr, 1)
                self.reads += 1
            except Exception as e:  # noqa: BLE001: every failure is what the test looks for
                self.failures.append(repr(e))
                return
            time.sleep(0.01)

    def goes_on(self, more=10, timeout=10):
        """Whether more reads are answered from now, within timeout."""
        want, deadline = self.reads + more, time.time() + timeout
        while self.reads < want and not self.failures and time.time() < deadline:
            time.sleep(0.02)
        return self.reads >= want

    def stop(self):
        self.running = False
        self.thread.join(10)
        self.client.close()
