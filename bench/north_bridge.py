"""The Python bridge the north benchmark compares with: pymodbus polls the
stations and paho-mqtt publishes every register as its own JSON message,
with a time, a quality and a seq, written as such bridges usually are (a
synchronous Modbus client, a loop over the stations, json.dumps and publish
per value, paho's network thread).

  /usr/bin/python3 bench/north_bridge.py --modbus 127.0.0.1:PORT --mqtt 127.0.0.1:1883 \
      --stations 1-10 --registers 200 --interval 1.0 --line bridge1 --seconds 30
"""
import argparse
import datetime
import json
import signal
import time

import paho.mqtt.client as mqtt
from pymodbus.client import ModbusTcpClient
from pymodbus.transaction import ModbusRtuFramer

MAXREAD = 125


def stations(text):
    a, _, b = text.partition("-")
    return list(range(int(a), int(b or a) + 1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--modbus", required=True)
    ap.add_argument("--mqtt", required=True)
    ap.add_argument("--stations", default="1-10")
    ap.add_argument("--registers", type=int, default=200)
    ap.add_argument("--interval", type=float, default=1.0)
    ap.add_argument("--line", default="bridge1")
    ap.add_argument("--seconds", type=float, default=30)
    a = ap.parse_args()
    host, port = a.modbus.rsplit(":", 1)
    mhost, mport = a.mqtt.rsplit(":", 1)

    modbus = ModbusTcpClient(host, port=int(port), framer=ModbusRtuFramer, timeout=1)
    modbus.connect()
    client = mqtt.Client(client_id=f"pybridge-{a.line}", protocol=mqtt.MQTTv311)
    client.max_inflight_messages_set(1000)
    client.max_queued_messages_set(0)
    client.connect(mhost, int(mport), keepalive=30)
    client.loop_start()
    client.publish(f"pybridge/{a.line}/status", "online", qos=1, retain=True)

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    seq = 0
    end = time.time() + a.seconds
    while not stop and time.time() < end:
        start = time.time()
        for station in stations(a.stations):
            for first in range(0, a.registers, MAXREAD):
                count = min(MAXREAD, a.registers - first)
                rr = modbus.read_holding_registers(first, count, slave=station)
                ts = datetime.datetime.utcnow().isoformat(timespec="milliseconds") + "Z"
                if rr.isError():
                    continue
                for i, v in enumerate(rr.registers):
                    seq += 1
                    payload = json.dumps({"value": v, "ts": ts, "quality": "good", "seq": seq})
                    client.publish(f"pybridge/{a.line}/{station}/N{first + i}", payload, qos=1)
        time.sleep(max(0.0, a.interval - (time.time() - start)))
    client.publish(f"pybridge/{a.line}/status", "offline", qos=1, retain=True).wait_for_publish(5)
    client.loop_stop()
    client.disconnect()
    modbus.close()
    print(json.dumps({"made": seq}))


if __name__ == "__main__":
    main()
