"""Real Modbus TCP clients through `plcrtu serve`: mbpoll, pymodbus (many at
once), collectd's modbus plugin, Node-RED's modbus nodes and node's
modbus-serial, each against the
built-in simulator and against a libmodbus RTU server on a socat pty pair, so
that the real serial path is used. The docs' collectd, Node-RED and Node.js
examples run as written, with the test's port and folder filled in.

  python3 -m pytest test_clients.py --tool TOOL [--libmodbus-server SERVER] [--line sim|libmodbus]
"""
import os
import re
import shutil
import struct
import subprocess
import threading
import time

import pytest

from gwcommon import D100, Y0, Gateway, Raw, open_line

DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "gateway.md")


def docs_block(name):
    """The fenced block after '<!-- example: NAME -->' in docs/gateway.md."""
    text = open(DOCS).read()
    m = re.search(r"<!-- example: " + re.escape(name) + r" -->\s*```[a-z]*\n(.*?)```", text, re.S)
    assert m, f"docs/gateway.md has no example {name}"
    return m.group(1)


@pytest.fixture(scope="module")
def line(request, linekind, tool, tmp_path_factory):
    ln = open_line(linekind, tool, tmp_path_factory.mktemp(linekind), request.config.getoption("--libmodbus-server"))
    yield ln
    ln.close()


@pytest.fixture(scope="module")
def gw(tool, line):
    g = Gateway(tool, line.args)
    yield g
    g.close()


def mbpoll(gw, *args, values=()):
    if not shutil.which("mbpoll"):
        pytest.skip("mbpoll is not installed (Debian package mbpoll)")
    p = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(gw.port), "-a", "1", "-0", "-1", "-o", "5", *args,
                        "127.0.0.1", *map(str, values)], capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


def polled(out):
    got = {}
    for ln in out.splitlines():
        if ln.startswith("[") and "]:" in ln:
            ref, val = ln.split("]:")
            got[int(ref[1:])] = int(val.strip())
    return got


def test_mbpoll(gw, line):
    rc, _, err = mbpoll(gw, "-t", "4", "-r", str(D100), values=[11, 22, 33])
    assert rc == 0, f"mbpoll write of d100..d102: {err}"
    assert line.registers(gw, D100, [11, 22, 33]) == [11, 22, 33]
    rc, out, err = mbpoll(gw, "-t", "4", "-r", str(D100), "-c", "3")
    assert rc == 0, err
    assert polled(out) == {D100: 11, D100 + 1: 22, D100 + 2: 33}
    rc, _, err = mbpoll(gw, "-t", "0", "-r", str(Y0 + 5), values=[1])
    assert rc == 0, f"mbpoll write of coil Y5: {err}"
    rc, out, err = mbpoll(gw, "-t", "0", "-r", str(Y0 + 3), "-c", "5")
    assert rc == 0, err
    assert polled(out) == {Y0 + 3: 0, Y0 + 4: 0, Y0 + 5: 1, Y0 + 6: 0, Y0 + 7: 0}


def test_pymodbus_clients_in_parallel(gw, line):
    pymodbus_client = pytest.importorskip("pymodbus.client", reason="pymodbus is not installed (python3-pymodbus)")
    clients, rounds = 16, 10
    failures = []

    def work(k):
        base = 0x1000 + 0x40 * k
        c = pymodbus_client.ModbusTcpClient("127.0.0.1", port=gw.port, timeout=10)
        try:
            if not c.connect():
                failures.append(f"client {k}: no connection")
                return
            for r in range(rounds):
                values = [(k * 1000 + r * 10 + i) & 0xFFFF for i in range(8)]
                w = c.write_registers(base, values, slave=line.station)
                if w.isError():
                    failures.append(f"client {k} write {r}: {w}")
                    continue
                got = c.read_holding_registers(base, 8, slave=line.station)
                if got.isError() or got.registers != values:
                    failures.append(f"client {k} read {r}: {got}")
        finally:
            c.close()

    threads = [threading.Thread(target=work, args=(k,)) for k in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads), "a client hung"
    assert not failures, failures[:5]
    for k in range(clients):
        want = [(k * 1000 + (rounds - 1) * 10 + i) & 0xFFFF for i in range(8)]
        assert line.registers(gw, 0x1000 + 0x40 * k, want) == want, f"client {k}'s range on the line"


# (unit, request PDU, answer PDU): what the gateway decides itself.
GATEWAY_ANSWERS = [
    pytest.param(1, bytes([0x04, 0, 0, 0, 1]), bytes([0x84, 0x01]), id="function-04"),
    pytest.param(1, bytes([0x2B, 0x0E, 0x01, 0x00]), bytes([0xAB, 0x01]), id="function-2B"),
    pytest.param(1, bytes([0x03, 0, 0, 0, 126]), bytes([0x83, 0x03]), id="126-registers"),
    pytest.param(1, bytes([0x01, 0, 0, 0x07, 0xD1]), bytes([0x81, 0x03]), id="2001-coils"),
    pytest.param(1, bytes([0x05, 0x60, 0x05, 0x12, 0x34]), bytes([0x85, 0x03]), id="coil-value-1234"),
    pytest.param(1, bytes([0x03, 0xFF, 0xFF, 0, 2]), bytes([0x83, 0x02]), id="past-ffff"),
    pytest.param(255, bytes([0x03, 0, 0, 0, 1]), bytes([0x83, 0x0A]), id="unit-255"),
    pytest.param(0, bytes([0x03, 0, 0, 0, 1]), bytes([0x83, 0x0A]), id="broadcast-read"),
    pytest.param(9, bytes([0x03, 0, 0, 0, 1]), bytes([0x83, 0x0B]), id="silent-station"),
]


@pytest.mark.parametrize("unit,pdu,answer", GATEWAY_ANSWERS)
def test_gateway_answers(gw, line, unit, pdu, answer):
    c = Raw(gw.port)
    try:
        assert c.ask(unit, pdu) == answer
    finally:
        c.close()


def test_broadcast_write(gw, line):
    c = Raw(gw.port)
    try:
        echo = c.ask(0, struct.pack(">BHH", 6, 0x0300, 4321))
        assert echo == struct.pack(">BHH", 6, 0x0300, 4321), "a broadcast is answered with the echo once sent"
    finally:
        c.close()
    assert line.registers(gw, 0x0300, [4321]) == [4321]


def collectd_conf(gw, tmp):
    block = docs_block("collectd.conf")
    block = block.replace('Port "5020"', f'Port "{gw.port}"').replace("/var/lib/collectd/csv", str(tmp / "csv"))
    head = (f'Hostname "gateway-test"\nFQDNLookup false\nBaseDir "{tmp}"\nPIDFile "{tmp}/collectd.pid"\n'
            'PluginDir "/usr/lib/collectd"\nTypesDB "/usr/share/collectd/types.db"\nInterval 1\n')
    path = tmp / "collectd.conf"
    path.write_text(head + block)
    return path


def csv_values(folder, pattern):
    """The last value of each collectd csv file whose name starts with pattern."""
    found = {}
    for root, _, files in os.walk(folder):
        for f in files:
            if f.startswith(pattern):
                rows = [r for r in open(os.path.join(root, f)).read().splitlines() if r and r[0].isdigit()]
                if rows:
                    found[os.path.relpath(os.path.join(root, f), folder)] = float(rows[-1].split(",")[1])
    return found


def test_collectd(gw, line, tmp_path):
    collectd = shutil.which("collectd") or ("/usr/sbin/collectd" if os.path.exists("/usr/sbin/collectd") else None)
    if not collectd or not os.path.exists("/usr/lib/collectd/modbus.so"):
        pytest.skip("collectd's modbus plugin is not installed (Debian package collectd-core)")
    c = Raw(gw.port)
    try:
        c.write_regs(line.station, D100, [1234])
        c.write_regs(line.station, D100 + 2, [0x0001, 0x86A0])  # 100000 as a 32-bit value, high word first
    finally:
        c.close()
    conf = collectd_conf(gw, tmp_path)
    p = subprocess.Popen([collectd, "-f", "-C", str(conf)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    want = {"d100": 1234.0, "d102": 100000.0}
    got = {}
    try:
        deadline = time.time() + 30
        while time.time() < deadline and p.poll() is None:
            time.sleep(0.5)
            vals = csv_values(tmp_path / "csv", "gauge-")
            got = {name: v for name in want for f, v in vals.items() if os.path.basename(f).startswith(f"gauge-{name}-")}
            if len(got) == len(want):
                break
    finally:
        p.terminate()
        try:
            out, _ = p.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            out, _ = p.communicate()
    assert got == want, f"collectd's csv: {got}; collectd said: {out[-2000:]}"


NPM_PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "npm-peers")


@pytest.fixture(scope="session")
def node_modules(request, tmp_path_factory):
    """The tests' npm peers, pinned by their package-lock: where ctest's
    npm_peers fixture put them (npm_ci.sh sees they are there), or installed
    now into the test's temporary folder when the file is run by hand."""
    if not shutil.which("node") or not shutil.which("npm"):
        pytest.skip("node and npm are not installed (Debian packages nodejs, npm)")
    folder = request.config.getoption("--npm-dir") or str(tmp_path_factory.getbasetemp() / "npm-peers")
    modules = os.path.join(folder, "node_modules")
    p = subprocess.run([os.path.join(NPM_PEERS, "..", "npm_ci.sh"), NPM_PEERS, folder],
                       capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, f"npm ci of {NPM_PEERS}: {(p.stdout + p.stderr)[-2000:]}"
    return modules


@pytest.fixture(scope="session")
def node_red(node_modules):
    return os.path.join(node_modules, ".bin", "node-red")


def test_node_red(gw, line, node_red, tmp_path):
    import json
    user = tmp_path / "node-red"
    user.mkdir()
    out = tmp_path / "d100.json"
    flow = docs_block("node-red-flows.json").replace('"tcpPort": 5020', f'"tcpPort": {gw.port}')
    flow = flow.replace("/tmp/plcrtu-d100.json", str(out))
    (user / "flows.json").write_text(flow)
    log = open(tmp_path / "node-red.log", "w")
    p = subprocess.Popen([node_red, "--userDir", str(user), "--port", "0", str(user / "flows.json")],
                         stdout=log, stderr=subprocess.STDOUT)
    got = None
    try:
        deadline = time.time() + 60
        while time.time() < deadline and p.poll() is None:
            time.sleep(0.5)
            if out.exists():
                text = out.read_text().strip()
                got = json.loads(text) if text else None
                if got == {"d100": [7, 8, 9]}:
                    break
    finally:
        p.terminate()
        try:
            p.wait(15)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        log.close()
    assert got == {"d100": [7, 8, 9]}, f"Node-RED wrote {got}; its log: {(tmp_path / 'node-red.log').read_text()[-2000:]}"
    assert line.registers(gw, D100, [7, 8, 9]) == [7, 8, 9]


def test_node_modbus_serial(gw, line, node_modules, tmp_path):
    script = tmp_path / "gateway-example.js"
    script.write_text(docs_block("gateway-example.js"))
    env = dict(os.environ, NODE_PATH=node_modules, GATEWAY_PORT=str(gw.port))
    p = subprocess.run(["node", str(script)], capture_output=True, text=True, timeout=60, env=env)
    assert p.returncode == 0, p.stderr
    import json
    out = json.loads(p.stdout.strip().splitlines()[-1])
    assert out == {"d100": [11, 22, 33], "y0": [False] * 5 + [True] + [False] * 2}
    assert line.registers(gw, D100, [11, 22, 33]) == [11, 22, 33]
