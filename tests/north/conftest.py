"""The north tests' peers: Debian's mosquitto, started by the test on a free
loopback port with a configuration of its own (plain, TLS with certificates
made by openssl here, an ACL, a bridge to a second broker), persistent
subscribers through python3-paho-mqtt, and the simulator over TCP."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

pytest_plugins = ["toolplugin"]

from tooltest import free_port, stop, wait_line  # noqa: E402


def pytest_addoption(parser):
    parser.getgroup("plcrtu").addoption("--schema", help="the JSON Schema of a north message")


@pytest.fixture(scope="session")
def schema(request):
    path = request.config.getoption("--schema") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "north-message.schema.json")
    jsonschema = pytest.importorskip("jsonschema")
    with open(path) as f:
        return jsonschema.Draft202012Validator(json.load(f))


def wait_port(port, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on 127.0.0.1:{port} after {timeout} s")


class Broker:
    """One mosquitto, its configuration and persistence in its own folder.
    stop() and start() keep the port and the persistence, as a restart of a
    real broker does, so persistent sessions outlive it."""

    def __init__(self, folder, extra="", tls=None, acl=None, passwords=None):
        if not shutil.which("mosquitto"):
            pytest.skip("mosquitto is not installed (Debian package mosquitto)")
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.port = free_port()
        self.tlsport = free_port() if tls else None
        lines = [
            # Run as root (CI), mosquitto would drop to its own user, who
            # cannot read the test's private temporary folder.
            *(["user root"] if os.geteuid() == 0 else []),
            "per_listener_settings false",
            f"persistence true", f"persistence_location {folder}/",
            "autosave_interval 1",
            f"log_dest file {folder}/broker.log", "log_type all",
            # A persistent subscriber's queue: large, but not 0 (no limit),
            # with which mosquitto 2.0.11 drops a publisher's connection after
            # refusing one of its messages by ACL.
            "max_queued_messages 1000000",
            f"listener {self.port} 127.0.0.1",
        ]
        if tls:
            lines += [f"listener {self.tlsport} 127.0.0.1", f"cafile {tls['ca']}", f"certfile {tls['cert']}",
                      f"keyfile {tls['key']}"]
            if tls.get("require_certificate"):
                lines += ["require_certificate true"]
        if passwords:
            lines += ["allow_anonymous false", f"password_file {passwords}"]
        else:
            lines += ["allow_anonymous true"]
        if acl:
            path = os.path.join(folder, "acl")
            with open(path, "w") as f:
                f.write(acl)
            lines += [f"acl_file {path}"]
        self.conf = os.path.join(folder, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n" + extra)
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        try:
            wait_port(self.port)
        except RuntimeError:
            self.proc.kill()
            raise RuntimeError(f"mosquitto did not start: {self.proc.stderr.read()} {self.log()[-2000:]}")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def log(self):
        try:
            with open(os.path.join(self.folder, "broker.log")) as f:
                return f.read()
        except OSError:
            return ""

    @property
    def url(self):
        return f"mqtt://127.0.0.1:{self.port}"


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
