"""The Sparkplug tests' peers: Debian's mosquitto started on a free loopback
port with a configuration of the test's own, the simulator over TCP behind a
relay that can silence one station, the edge node (plcrtu poll --sparkplug),
and the independent host (host.js: MQTT.js and Eclipse Tahu's codec)."""
import json
import os
import queue
import shutil
import subprocess
import sys
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))

from relay import Relay  # noqa: E402

pytest_plugins = ["toolplugin"]

import mqttbroker  # noqa: E402
from tooltest import stop, wait_line  # noqa: E402


def pytest_addoption(parser):
    parser.getgroup("plcrtu").addoption("--npm-dir", help="where sparkplug_npm installed the host's packages")


@pytest.fixture
def mosquitto(tmp_path):
    """One mosquitto for the test (tests/support/mqttbroker.py), its log in
    tmp_path/broker.log. QoS 0 messages are queued for a persistent session
    too, so that one outlives a restart of the broker."""
    try:
        b = mqttbroker.Broker(tmp_path, queue_qos0=True)
    except mqttbroker.NotInstalled as e:
        pytest.skip(str(e))
    try:
        yield b
    finally:
        b.stop()


@pytest.fixture
def broker(mosquitto):
    return mosquitto.url


class Silencer(Relay):
    """A TCP relay between the poller and the simulator that can make one
    station silent: while silenced, requests to it are swallowed, as a dead
    controller's line stays quiet. Each request reaches the relay in one
    write, so its first byte is the station."""

    def __init__(self, target):
        self.silenced = set()
        super().__init__(target, lambda data, requests: requests and data[0] in self.silenced)


@pytest.fixture
def sim(tool):
    """The simulator with stations 1 and 2 over TCP, behind a relay: the
    poller goes through the relay, the test's own reads and writes do not."""
    p = tool.start(["sim", "--tcp", "127.0.0.1:0", "--stations", "1,2"])
    relay = None
    try:
        port = int(wait_line(p, "plcrtu sim").rsplit(":", 1)[1])
        relay = Silencer(port)
        yield {"direct": ["--tcp", f"127.0.0.1:{port}"], "relay": relay,
               "poller": ["--tcp", f"127.0.0.1:{relay.port}"]}
    finally:
        if relay:
            relay.close()
        stop(p)


class Host:
    """host.js: every message of the group as a dict (kind, device, seq,
    metrics, ...), in the order the broker delivered them."""

    def __init__(self, node_modules, url, group, host_id=None, session=None):
        env = dict(os.environ, NODE_PATH=node_modules)
        if session:
            env["PLCRTU_HOST_SESSION"] = session  # a persistent session of this client id
        args = ["node", os.path.join(HERE, "host.js"), url, group] + ([host_id] if host_id else [])
        self.p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, env=env, bufsize=1)
        self.messages, self.done, self.lock = [], queue.Queue(), threading.Lock()
        self.ready = threading.Event()
        self.ids = 0
        threading.Thread(target=self.read, daemon=True).start()
        if not self.ready.wait(15):
            raise RuntimeError(f"host.js did not get ready: {self.p.stderr.read() if self.p.poll() is not None else ''}")

    def read(self):
        for line in self.p.stdout:
            m = json.loads(line)
            if m.get("ready"):
                self.ready.set()
            elif "done" in m:
                self.done.put(m)
            elif "topic" in m:
                with self.lock:
                    self.messages.append(m)

    def send(self, **command):
        self.ids += 1
        command["id"] = self.ids
        self.p.stdin.write(json.dumps(command) + "\n")
        self.p.stdin.flush()
        got = self.done.get(timeout=10)
        assert got["done"] == self.ids and not got.get("error"), got

    def all(self, kind=None, device=None):
        with self.lock:
            return [m for m in self.messages
                    if (kind is None or m["kind"] == kind) and (device is None or m.get("device") == device)]

    def wait(self, what, timeout=15, **filters):
        """The messages so far, once what(messages) is true."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            got = self.all(**filters)
            if what(got):
                return got
            time.sleep(0.02)
        raise AssertionError(f"host: timed out after {timeout} s; {filters}; last: {self.all()[-5:]}")

    def close(self):
        if self.p.poll() is None:
            try:
                self.p.stdin.write(json.dumps({"op": "quit", "id": 0}) + "\n")
                self.p.stdin.flush()
                self.p.wait(5)
            except (OSError, subprocess.TimeoutExpired):
                self.p.kill()
                self.p.wait()


@pytest.fixture(scope="session")
def node_modules(request):
    if not shutil.which("node"):
        pytest.skip("node is not installed (Debian package nodejs)")
    d = request.config.getoption("--npm-dir")
    path = os.path.join(d, "node_modules") if d else os.path.join(HERE, "node_modules")
    if not os.path.isdir(os.path.join(path, "sparkplug-payload")):
        pytest.fail(f"no sparkplug-payload in {path}: run tests/support/npm_ci.sh tests/sparkplug DIR first (ctest's sparkplug_npm)")
    return path


@pytest.fixture
def host_factory(node_modules, broker):
    made = []

    def make(group="G1", host_id=None, session=None):
        h = Host(node_modules, broker, group, host_id, session)
        made.append(h)
        return h
    yield make
    for h in made:
        h.close()


class Poller:
    """plcrtu poll in the background; stop() gives what it printed, its
    messages and the statistics."""

    def __init__(self, tool, args):
        self.args = args
        self.p = tool.start(args)
        self.err, self.out = [], []
        threading.Thread(target=lambda: self.err.extend(self.p.stderr), daemon=True).start()
        threading.Thread(target=lambda: self.out.extend(self.p.stdout), daemon=True).start()
        time.sleep(0.2)
        if self.p.poll() is not None:
            time.sleep(0.1)
            raise RuntimeError(f"plcrtu {' '.join(args)}: exit {self.p.returncode}: {''.join(self.err)}")

    def stop(self, sig=None):
        import signal as s
        if self.p.poll() is None:
            self.p.send_signal(sig or s.SIGTERM)
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        time.sleep(0.1)
        return "".join(self.err) + "".join(self.out)


@pytest.fixture
def poller_factory(tool, sim, broker, tmp_path):
    made = []

    def make(tags, *extra, sparkplug="G1/E1", interval=50):
        path = tmp_path / f"tags{len(made)}.csv"
        path.write_text(tags)
        args = sim["poller"] + ["--timeout", "100", "--retries", "1", "poll", "--tags", str(path), "--interval", str(interval),
                                "--mqtt", broker, "--sparkplug", sparkplug,
                                "--mqtt-buffer", str(tmp_path / "buffer")] + list(extra)
        p = Poller(tool, args)
        made.append(p)
        return p
    yield make
    for p in made:
        p.stop()
