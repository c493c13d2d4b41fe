"""The north tests' peers: Debian's mosquitto, started by the test on a free
loopback port with a configuration of its own (plain, TLS with certificates
made by openssl here, an ACL, a bridge to a second broker), persistent
subscribers through python3-paho-mqtt, the simulator over TCP (behind a
gate that can silence it) and on ptys (pty_sims), a libmodbus Modbus TCP
client, and the recipes of docs/polling.md. The broker
itself is tests/support/mqttbroker.py, shared with the Sparkplug tests and
the north benchmark."""
import json
import os
import shutil
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

pytest_plugins = ["toolplugin"]

import mqttbroker  # noqa: E402
from relay import Relay  # noqa: E402
from tooltest import PtySim, stop, wait_line  # noqa: E402


def pytest_addoption(parser):
    group = parser.getgroup("plcrtu")
    group.addoption("--schema", help="the JSON Schema of a north message")
    group.addoption("--doc", help="docs/polling.md, whose recipes the recipe tests run")
    group.addoption("--nodered-dir", help="where the npm_peers fixture installed the tests' npm peers (Node-RED)")
    group.addoption("--libmodbus-client", help="tests/north/libmodbus_client, built where libmodbus-dev is")


@pytest.fixture(scope="session")
def schema(request):
    path = request.config.getoption("--schema") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "north-message.schema.json")
    jsonschema = pytest.importorskip("jsonschema")
    with open(path) as f:
        return jsonschema.Draft202012Validator(json.load(f))


@pytest.fixture(scope="session")
def recipes(request):
    """The recipes of docs/polling.md as the page gives them: the indented
    blocks of its Recipes section, by what they are."""
    path = request.config.getoption("--doc") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "polling.md")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n### Recipes\n", 1)[1].split("\n#", 1)[0]
    blocks, block = [], None
    for line in section.split("\n") + [""]:
        if line.startswith("    "):
            block = (block or []) + [line[4:]]
        elif line.strip() == "" and block is not None:
            block.append("")
        elif block is not None:
            blocks.append("\n".join(block).strip() + "\n")
            block = None
    if block:
        blocks.append("\n".join(block).strip() + "\n")
    kinds = {"telegraf": "[[inputs.mqtt_consumer]]", "nodered": "[{", "homeassistant": "mqtt:"}
    found = {k: [b for b in blocks if b.startswith(start)] for k, start in kinds.items()}
    assert all(len(v) == 1 for v in found.values()), f"the recipes in {path}: {[b[:30] for b in blocks]}"
    return {k: v[0] for k, v in found.items()}


class Broker(mqttbroker.Broker):
    """mqttbroker.Broker, a skip where mosquitto is not installed."""

    def __init__(self, folder, **options):
        try:
            super().__init__(folder, **options)
        except mqttbroker.NotInstalled as e:
            pytest.skip(str(e))


@pytest.fixture
def broker(tmp_path):
    b = Broker(str(tmp_path / "broker"))
    yield b
    b.stop()


class Subscriber:
    """A persistent session (clean session off, QoS 2) that collects every
    message with the time it arrived. It survives broker restarts: the broker
    keeps its queue while it is away."""

    def __init__(self, port, topics, client_id="plcrtu-test-sub", qos=2, tls=None):
        mqtt = pytest.importorskip("paho.mqtt.client")
        self.messages = []
        self.lock = threading.Lock()
        self.ready = threading.Event()
        self.client = mqtt.Client(client_id=client_id, clean_session=False, protocol=mqtt.MQTTv311)
        if tls:
            self.client.tls_set(ca_certs=tls)
        self.client.reconnect_delay_set(0.1, 1)

        def on_connect(c, userdata, flags, rc):
            for t in topics:
                c.subscribe(t, qos)

        def on_subscribe(c, userdata, mid, granted):
            self.ready.set()

        def on_message(c, userdata, m):
            with self.lock:
                self.messages.append((m.topic, m.payload, m.qos, m.retain, time.time()))

        self.client.on_connect = on_connect
        self.client.on_subscribe = on_subscribe
        self.client.on_message = on_message
        self.client.connect("127.0.0.1", port, keepalive=5)
        self.client.loop_start()
        assert self.ready.wait(10), "the subscriber did not get its subscription"

    def take(self):
        with self.lock:
            return list(self.messages)

    def json(self, prefix=""):
        """(topic, payload as JSON) of every message whose topic starts with prefix."""
        return [(t, json.loads(p)) for t, p, *_ in self.take() if t.startswith(prefix) and p.startswith(b"{")]

    def wait(self, until, timeout=30, what="messages"):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if until(self.take()):
                return
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {what}; got {len(self.take())} messages")

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


class Gate(Relay):
    """A TCP connection passed through to a server, with one direction
    swallowed while shut: what the client sends (swallow="requests": a
    station that goes silent and comes back), or what the server answers
    (swallow="answers": a broker whose acknowledgements stop reaching the
    poller, which then holds everything it made)."""

    def __init__(self, upstream_port, swallow="requests"):
        self.shut = threading.Event()
        gated = swallow == "requests"
        super().__init__(upstream_port, lambda data, requests: requests == gated and self.shut.is_set())


@pytest.fixture
def tcp_sim(tool):
    """The simulator over TCP with stations 1 and 2, apart from the poller, so
    that the test can write registers and kill the poller without it."""
    p = tool.start(["--stations", "1,2", "sim", "--tcp", "127.0.0.1:0"])
    try:
        line = wait_line(p, "plcrtu sim")
        port = int(line.rsplit(":", 1)[1].split()[0])
        yield ["--tcp", f"127.0.0.1:{port}"]
    finally:
        stop(p)


@pytest.fixture
def pty_sims(tool, tmp_path):
    """make(name, stations=(1,)): plcrtu sim --pty linked at tmp_path/pty/name,
    its path the serial device of a line (serial = sim.path); every one made
    is stopped at the end of the test."""
    made = []
    folder = tmp_path / "pty"
    folder.mkdir(exist_ok=True)

    def make(name, stations=(1,)):
        made.append(PtySim(tool, folder / name, stations))
        return made[-1]

    yield make
    for sim in made:
        sim.close()


@pytest.fixture(scope="session")
def libmodbus_client(request):
    """run(port, unit, "read", address, count) -> the registers, or
    run(port, unit, "write", address, *values), through libmodbus."""
    path = request.config.getoption("--libmodbus-client")
    if not path:
        pytest.skip("no libmodbus client built (Debian package libmodbus-dev)")

    def run(port, unit, op, address, *args):
        p = subprocess.run([path, str(port), str(unit), op, str(address)] + [str(a) for a in args],
                           capture_output=True, text=True, timeout=30)
        assert p.returncode == 0, f"libmodbus {op} at {address}: {p.stderr.strip()}"
        return [int(v) for v in p.stdout.split()] if op == "read" else None

    return run


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    """A CA of the test's own, a broker certificate for the name localhost
    (and no IP address, so that connecting by 127.0.0.1 fails the hostname
    check), a client certificate, and a second CA that signed nothing here."""
    if not shutil.which("openssl"):
        pytest.skip("openssl is not installed (Debian package openssl)")
    d = tmp_path_factory.mktemp("certs")

    def run(*args):
        subprocess.run(["openssl"] + list(args), cwd=d, check=True, capture_output=True)

    for ca in ("ca", "otherca"):
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN=plcrtu test {ca}",
            "-keyout", f"{ca}.key", "-out", f"{ca}.pem")
    for name, ext in (("server", "subjectAltName=DNS:localhost"), ("client", "extendedKeyUsage=clientAuth")):
        run("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={'localhost' if name == 'server' else 'plc'}",
            "-keyout", f"{name}.key", "-out", f"{name}.csr")
        (d / f"{name}.ext").write_text(ext + "\n")
        run("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.pem")
    return {k: str(d / v) for k, v in {"ca": "ca.pem", "otherca": "otherca.pem", "cert": "server.pem",
                                       "key": "server.key", "clientcert": "client.pem",
                                       "clientkey": "client.key"}.items()}


def password_file(folder, user, password):
    path = os.path.join(folder, "passwords")
    subprocess.run(["mosquitto_passwd", "-b", "-c", path, user, password], check=True, capture_output=True)
    return path
