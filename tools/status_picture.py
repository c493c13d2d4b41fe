#!/usr/bin/python3
"""The status page's pictures in docs/gateway.md, taken by headless Chromium
(tests/support/browser.py) of a serve run here on the built-in simulator:

  docs/gateway-tags.png    a plant of two lines with tags going north to a
                           mosquitto started here: the lines' cards with
                           their tags, one station silent;
  docs/gateway-status.png  the whole page of two lines, one of them down,
                           named stations, one not asked yet, and the charts
                           of a few seconds of reads.

  /usr/bin/python3 tools/status_picture.py --tool build/native/bin/plcrtu [--out docs]

Needs chromium and mosquitto (Debian packages chromium, mosquitto); exits 77
without them. Every server is on a free loopback port, every wait bounded.
ctest's north_status_pictures runs it into the build folder, so that it
keeps working."""
import argparse
import os
import queue
import struct
import subprocess
import sys
import tempfile
import threading
import time

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(top, "tests", "support"))
import browser  # noqa: E402
import mqttbroker  # noqa: E402
from ports import free_port, wait_port  # noqa: E402

LIMIT = 200 * 1024  # bytes a picture of the docs may take


def f32(x):
    return [str(w) for w in struct.unpack(">2H", struct.pack(">f", x))]


class Serve:
    def __init__(self, tool, config):
        self.proc = subprocess.Popen([tool, "--config", config, "serve"], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        said = queue.Queue()
        threading.Thread(target=lambda: [said.put(ln.strip()) for ln in self.proc.stdout] + [said.put(None)],
                         daemon=True).start()
        deadline = time.time() + 30
        while True:
            line = said.get(timeout=max(0.1, deadline - time.time()))
            if line is None:
                raise RuntimeError(f"serve exited with {self.proc.wait()}")
            if line == "plcrtu serve: ready":
                return

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def run(tool, *args):
    p = subprocess.run([tool] + list(args), capture_output=True, text=True, timeout=60)
    if p.returncode != 0:
        raise RuntimeError(f"plcrtu {' '.join(args)}: {p.stderr.strip()}")


def save(png, path):
    if len(png) > LIMIT:
        raise RuntimeError(f"{path}: {len(png)} bytes, more than {LIMIT}: make the picture smaller")
    with open(path, "wb") as f:
        f.write(png)
    print(f"{path}: {len(png)} bytes")


def tags_picture(tool, work, out):
    broker = mqttbroker.Broker(os.path.join(work, "broker"), log=False)
    ports = {k: free_port() for k in ("hall1", "hall2", "http")}
    with open(os.path.join(work, "hall1.csv"), "w") as f:
        f.write("name,station,element,type,unit\nboiler_temp,1,d100,f32,°C\nboiler_pressure,1,d102,f32,bar\n"
                "pump_speed,1,d104,u16,rpm\npump_running,1,Y0,bool,\noven_temp,2,d100,f32,°C\n")
    with open(os.path.join(work, "hall2.csv"), "w") as f:
        f.write("name,station,element,type,unit\ntank_level,1,d200,u16,cm\nvalve_open,1,Y3,bool,\n"
                "dosing_flow,4,d10,s16,l/h\n")
    config = os.path.join(work, "plant.toml")
    with open(config, "w") as f:
        f.write(f'''
[[line]]
name = "hall1"
sim = true
sim_stations = [1, 2]
tags = "hall1.csv"
interval_ms = 500

[[line]]
name = "hall2"
sim = true
tags = "hall2.csv"
timeout_ms = 100
offline_after = 2
backoff_ms = 60000

[[listen]]
modbus_tcp = "127.0.0.1:{ports['hall1']}"
line = "hall1"

[[listen]]
modbus_tcp = "127.0.0.1:{ports['hall2']}"
line = "hall2"

[serve]
http = "127.0.0.1:{ports['http']}"

[poll]
interval_ms = 1000

[mqtt]
url = "{broker.url}"
buffer = "{os.path.join(work, 'buffer')}"
''')
    serve = Serve(tool, config)
    page = None
    try:
        hall1, hall2 = f"127.0.0.1:{ports['hall1']}", f"127.0.0.1:{ports['hall2']}"
        run(tool, "--modbus-tcp", hall1, "write", "d100", *f32(72.5), *f32(1.85), "1480", "then", "set", "Y0", "on")
        run(tool, "--modbus-tcp", hall1, "--station", "2", "write", "d100", *f32(181.25))
        run(tool, "--modbus-tcp", hall2, "write", "d200", "143", "then", "set", "Y3", "on")
        page = browser.Browser(os.path.join(work, "profile-tags"), 1280, 900)
        page.open(f"http://127.0.0.1:{ports['http']}/")
        page.wait("(() => { const v = document.getElementById('line0-t0-value'), "
                  "b = document.getElementById('line1-t2'); "
                  "return v && v.textContent === '72.5' && b && b.textContent.includes('offline'); })()",
                  timeout=30, what="the values written and station 4 offline")
        box = page.eval("(() => { const r = document.querySelector('.lines').getBoundingClientRect(); "
                        "return {x: r.left, y: r.top, width: r.width, height: r.height}; })()")
        # Room for the cards' shadows; above, not into the line of text there.
        pad, above = 12, 6
        clip = {"x": max(0, box["x"] - pad), "y": max(0, box["y"] - above),
                "width": box["width"] + 2 * pad, "height": box["height"] + above + pad}
        save(page.screenshot(clip), os.path.join(out, "gateway-tags.png"))
    finally:
        if page:
            page.close()
        serve.close()
        broker.stop()


def status_picture(tool, work, out):
    ports = {k: free_port() for k in ("modbus", "http")}
    config = os.path.join(work, "status.toml")
    with open(config, "w") as f:
        f.write(f'''
[serve]
http = "127.0.0.1:{ports['http']}"

[[line]]
name = "hall1"
sim = true
sim_stations = [1, 2]
[[line.station]]
id = 1
name = "press"
[[line.station]]
id = 2
name = "oven"
[[line.station]]
id = 5
name = "pump"

[[line]]
name = "hall2"
serial = "/dev/plcrtu-demo/ttyUSB0"  # a device that is not there: the line is down
[[line.station]]
id = 6
name = "valve"

[[listen]]
modbus_tcp = "127.0.0.1:{ports['modbus']}"
[listen.units]
"1-5" = "hall1"
"6-9" = "hall2"
''')
    serve = Serve(tool, config)
    page, readers = None, []
    try:
        at = f"127.0.0.1:{ports['modbus']}"
        wait_port(ports["modbus"])
        # Station 1 read twice as often as station 2, for the charts.
        for station, ms in (("1", "50"), ("2", "100")):
            readers.append(subprocess.Popen([tool, "--modbus-tcp", at, "--station", station, "poll", "d100", "2",
                                             "--interval", ms], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        subprocess.run([tool, "--modbus-tcp", at, "--station", "7", "--timeout", "2000", "read", "d100"],
                       capture_output=True, timeout=60)  # hall2 is down: 0A
        time.sleep(12)
        page = browser.Browser(os.path.join(work, "profile-status"), 1280, 1000)
        page.open(f"http://127.0.0.1:{ports['http']}/")
        save(page.screenshot({"x": 0, "y": 0, "width": 1280, "height": 1000}), os.path.join(out, "gateway-status.png"))
    finally:
        for r in readers:
            r.terminate()
            r.wait(10)
        if page:
            page.close()
        serve.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--tool", required=True, help="the plcrtu program")
    ap.add_argument("--out", default=os.path.join(top, "docs"), help="where the pictures go (default docs/)")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="plcrtu-picture-") as work:
        try:
            tags_picture(os.path.abspath(a.tool), work, a.out)
            status_picture(os.path.abspath(a.tool), work, a.out)
        except (browser.NotInstalled, mqttbroker.NotInstalled) as e:
            print(f"status_picture: {e}", file=sys.stderr)
            sys.exit(77)  # a skip for ctest


if __name__ == "__main__":
    main()
