"""The Node-RED recipe of docs/polling.md run by Node-RED itself (npm, pinned
by tests/support/npm-peers/package-lock.json, installed into the build by
the npm_peers fixture): the page's flow, with only the broker's port
set to the test's mosquitto, gets the values of `poll --mqtt` against the
simulator, keeps the good ones, turns ts into msg.timestamp, and its inject
button writes the setpoint through the mqtt out node."""
import datetime
import json
import shutil
import struct
import subprocess
import time

import pytest

from conftest import Subscriber
from nodered import NodeRed, node_red_js
from tooltest import stop

# Station 1 answers; station 3 is not in the simulator, so its tag goes bad
# and the recipe's switch must keep it out.
TAGS = ("name,station,element,type,order,scale,writable\n"
        "setpoint,1,N50,s16,,0.1,yes\n"
        "flow,1,N0,f32,ABCD,,no\n"
        "total,1,N2,u32,CDAB,,no\n"
        "recipe,1,N4,str:8,,,no\n"
        "pump,1,Y5,bool,,,no\n"
        "far,3,N0,u16,,,no\n")


@pytest.fixture(scope="session")
def nodered(request):
    if not shutil.which("node"):
        pytest.skip("node is not installed (Debian package nodejs)")
    d = request.config.getoption("--nodered-dir")
    red = node_red_js(d)
    if not red:
        if not shutil.which("npm"):
            pytest.skip("npm is not installed (Debian package npm), so Node-RED is not either")
        pytest.fail(f"no Node-RED in {d}: run tests/support/npm_ci.sh tests/support/npm-peers DIR "
                    "(ctest's npm_peers) first")
    return red


def lines(path):
    try:
        with open(path) as f:
            return [json.loads(x) for x in f if x.strip()]
    except FileNotFoundError:
        return []


def millis(ts):
    return round(datetime.datetime.strptime(ts, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp() * 1000)


def test_the_node_red_recipe_keeps_the_good_values_with_their_times_and_writes_the_setpoint(
        tool, tcp_sim, broker, tmp_path, recipes, nodered):
    flow = json.loads(recipes["nodered"])
    by_id = {n["id"]: n for n in flow}
    assert by_id["plcrtu_broker"]["port"] == "1883"
    by_id["plcrtu_broker"]["port"] = str(broker.port)  # the one change: the test's own broker
    # The test's sinks, each a line of JSON in a file: what the recipe's last
    # node hands on, and everything its mqtt in node parsed.
    got, raw = tmp_path / "values.jsonl", tmp_path / "raw.jsonl"
    by_id["plcrtu_value"]["wires"] = [["t_out"]]
    by_id["plcrtu_in"]["wires"][0].append("t_raw")
    flow += [
        {"id": "t_out", "type": "function", "name": "as a line", "outputs": 1, "wires": [["t_out_file"]],
         "func": "msg.payload = JSON.stringify({topic: msg.topic, value: msg.payload, "
                 "timestamp: msg.timestamp}); return msg;"},
        {"id": "t_raw", "type": "function", "name": "as a line", "outputs": 1, "wires": [["t_raw_file"]],
         "func": "msg.payload = JSON.stringify({topic: msg.topic, payload: msg.payload}); return msg;"},
        *({"id": f"{n}_file", "type": "file", "name": n, "filename": str(path), "filenameType": "str",
           "appendNewline": True, "createDir": False, "overwriteFile": "false", "encoding": "utf8",
           "wires": [[]]} for n, path in (("t_out", got), ("t_raw", raw))),
    ]

    writes = ["write", "N50", "--type", "s16", "--scale", "0.1", "20.5", "then", "write", "N0", "--type", "f32",
              "3.14", "then", "write", "N2", "--type", "u32", "--order", "CDAB", "3000000000", "then", "write",
              "N4", "--type", "str", "--order", "ABCD", "BOILER2", "then", "set", "Y5", "on"]
    rc, _, err = tool.run(tcp_sim + writes)
    assert rc == 0, err
    rc, out, err = tool.run(tcp_sim + ["--json", "read", "N0", "8"])
    assert rc == 0, err
    regs = json.loads(out)["steps"][0]["values"]
    # The values as the registers hold them, decoded here apart from the tool.
    expect = {
        "setpoint": 20.5,
        "flow": struct.unpack(">f", struct.pack(">HH", regs[0], regs[1]))[0],
        "total": (regs[3] << 16) | regs[2],
        "recipe": b"".join(struct.pack(">H", w) for w in regs[4:8]).split(b"\0")[0].decode(),
        "pump": True,
    }
    assert expect["total"] == 3000000000 and expect["recipe"] == "BOILER2"

    red = NodeRed(nodered, str(tmp_path / "node-red"), flow)
    red.ready()
    tags = tmp_path / "tags.csv"
    tags.write_text(TAGS)
    sub = Subscriber(broker.port, ["plcrtu/#"], client_id="sub-nodered")
    args = tcp_sim + ["--timeout", "100", "--retries", "1", "--json", "poll", "--tags", str(tags), "--interval", "200",
                      "--mqtt", broker.url, "--mqtt-writes",
                      "--mqtt-buffer", str(tmp_path / "buffer")]
    with open(tmp_path / "poller.err", "w") as err:
        poller = subprocess.Popen(tool.prefix + args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    try:
        def seen(path, tag, value=None):
            return any(x["topic"].endswith("/" + tag) and (value is None or x.get("value") == value)
                       for x in lines(path))
        deadline = time.time() + 30
        while not (all(seen(got, t) for t in expect) and any(
                x["payload"].get("quality") == "bad" for x in lines(raw))):
            assert time.time() < deadline, f"Node-RED got: {lines(got)[-5:]} {red.text()[-2000:]}"
            assert poller.poll() is None, (tmp_path / "poller.err").read_text()
            time.sleep(0.2)
        red.press("plcrtu_setpoint")
        deadline = time.time() + 15
        while not seen(got, "setpoint", 21.5):
            assert time.time() < deadline, f"no setpoint 21.5 in Node-RED: {lines(got)[-5:]}"
            time.sleep(0.2)
        poller.terminate()
        poller.wait(20)
        time.sleep(1)  # what is on its way reaches Node-RED's files
    finally:
        stop(poller)
        red.stop()
    results = [p for t, p in sub.json() if t == "plcrtu/line1/1/setpoint/set/result"]
    broker_msgs = {(t, p["seq"]): p for t, p in sub.json("plcrtu/line1/") if "seq" in p}
    sub.close()
    out, everything = lines(got), lines(raw)

    # The write went from the inject node through the broker to the registers.
    assert results and results[-1]["ok"] is True and results[-1]["value"] == "21.5", results
    rc, o, err = tool.run(tcp_sim + ["--json", "read", "N50", "1"])
    assert rc == 0 and json.loads(o)["steps"][0]["values"] == [215], (o, err)

    # Node-RED parsed every message: payload.quality and .value as published.
    assert {x["payload"]["quality"] for x in everything if x["topic"].endswith("/far")} == {"bad"}
    for x in everything:
        p = x["payload"]
        assert broker_msgs[(x["topic"], p["seq"])] == p, x
    # The switch kept only the good ones, and each value and time is the message's.
    assert not [x for x in out if x["topic"].endswith("/far")], out
    good = [x["payload"] for x in everything if x["payload"]["quality"] == "good"]
    assert len(out) == len(good) and len(out) >= 2 * len(expect)
    for x, p in zip(out, good):
        assert x["value"] == p["value"] and x["timestamp"] == millis(p["ts"]), (x, p)
        assert abs(x["timestamp"] / 1000 - time.time()) < 120, x
    for x in out:
        tag = x["topic"].rsplit("/", 1)[1]
        want = 21.5 if tag == "setpoint" and x["value"] == 21.5 else expect[tag]
        if tag == "flow":
            assert x["value"] == pytest.approx(want, rel=1e-7) and x["value"] == pytest.approx(3.14, rel=1e-7)
        else:
            assert x["value"] == want, x
