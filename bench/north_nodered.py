"""The Node-RED row of the north benchmark: the leanest flow that does the
job of the Python bridge with the usual nodes. An inject node fires every
second into a function that asks for the scan (a station's 200 registers as
125 + 75, like the other rows), a modbus-flex-getter of
node-red-contrib-modbus reads each over RTU framing on TCP from the same
simulator (its client's "TELNET" type: modbus-serial's raw RTU over a TCP
socket; its "TCP-RTU-BUFFERED" is Modbus TCP framing despite the name), one function shapes the reply into one JSON message a value
(value, ts, quality, seq: the reply's time, as the other rows stamp it) and
an mqtt out node publishes them at QoS 1 to the benchmark's broker.

Node-RED runs headless from the npm peers installed into the build folder
(tests/support/npm_ci.sh), started by tests/support/nodered.py as the
tests start it: loopback only, no editor, no telemetry, no module installs.
"""
import json
import time

MAXREAD = 125

# One message a scan's request; the client's queue sends them one at a time
# (parallelUnitIdsAllowed off), as an RTU line must be asked.
SCAN = """const out = [];
for (const unitid of env.get("STATIONS").split(",").map(Number)) {
    for (let address = 0; address < REGISTERS; address += MAXREAD)
        out.push({payload: {fc: 3, unitid, address, quantity: Math.min(MAXREAD, REGISTERS - address)}});
}
return [out];"""

SHAPE = """const ts = new Date().toISOString();
const req = msg.modbusRequest;
let seq = context.get("seq") || 0;
const out = new Array(msg.payload.length);
for (let i = 0; i < msg.payload.length; i++) {
    seq++;
    out[i] = {topic: PREFIX + req.unitid + "/N" + (req.address + i),
              payload: JSON.stringify({value: msg.payload[i], ts, quality: "good", seq})};
}
context.set("seq", seq);
return [out];"""


def flow(line, modbus_port, broker_port, stations, registers, prefix="nodered"):
    consts = f"const REGISTERS = {int(registers)}, MAXREAD = {MAXREAD};\n"
    return [
        {"id": "bench_tab", "type": "tab", "label": line,
         "env": [{"name": "STATIONS", "value": ",".join(map(str, stations)), "type": "str"}]},
        {"id": "bench_modbus", "type": "modbus-client", "name": line, "clienttype": "tcp",
         "bufferCommands": True, "stateLogEnabled": False, "queueLogEnabled": False, "failureLogEnabled": True,
         "tcpHost": "127.0.0.1", "tcpPort": str(modbus_port), "tcpType": "TELNET",
         "unit_id": "1", "commandDelay": "1", "clientTimeout": "1000", "reconnectOnTimeout": True,
         "reconnectTimeout": "2000", "parallelUnitIdsAllowed": False},
        {"id": "bench_broker", "type": "mqtt-broker", "name": "bench", "broker": "127.0.0.1",
         "port": str(broker_port), "clientid": f"nodered-{line}", "autoConnect": True, "usetls": False,
         "protocolVersion": "4", "keepalive": "30", "cleansession": True, "autoUnsubscribe": True,
         "birthTopic": "", "closeTopic": "", "willTopic": ""},
        {"id": "bench_tick", "type": "inject", "z": "bench_tab", "name": "every second", "props": [],
         "repeat": "1", "crontab": "", "once": True, "onceDelay": "0.1", "wires": [["bench_scan"]]},
        {"id": "bench_scan", "type": "function", "z": "bench_tab", "name": "the scan", "outputs": 1,
         "func": consts + SCAN, "wires": [["bench_read"]]},
        {"id": "bench_read", "type": "modbus-flex-getter", "z": "bench_tab", "name": "read",
         "showStatusActivities": False, "showErrors": False, "showWarnings": False, "logIOActivities": False,
         "server": "bench_modbus", "useIOFile": False, "ioFile": "", "useIOForPayload": False,
         "emptyMsgOnFail": False, "keepMsgProperties": False, "delayOnStart": False, "startDelayTime": "",
         "wires": [["bench_shape"], []]},
        {"id": "bench_shape", "type": "function", "z": "bench_tab", "name": "one message a value", "outputs": 1,
         "func": f"const PREFIX = {json.dumps(f'{prefix}/{line}/')};\n" + SHAPE, "wires": [["bench_out"]]},
        {"id": "bench_out", "type": "mqtt out", "z": "bench_tab", "name": "", "topic": "", "qos": "1",
         "retain": "false", "broker": "bench_broker", "wires": []},
    ]


def wait_ready(reds, timeout=90):
    """Bounded: until every line's Node-RED is up with its broker connection
    (the benchmark's warm-up covers the Modbus connection and the first
    scan), or a clear error naming the line."""
    deadline = time.time() + timeout
    for line, red in reds.items():
        red.ready(max(1.0, deadline - time.time()), name=f"Node-RED of {line}")
