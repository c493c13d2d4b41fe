"""Node-RED headless, for the tests and the north benchmark alike: red.js of
the npm peers (tests/support/npm_ci.sh installs them into the build folder,
pinned by tests/support/npm-peers/package-lock.json), run with a settings
file of its own on a free loopback port: no editor, no credentials, no
telemetry, no module installs, and the flow given. Plain Python, no pytest:
the benchmarks import it too."""
import json
import os
import subprocess
import time
import urllib.request

from ports import free_port, wait_port


def node_red_js(folder):
    """red.js of the npm peers installed in folder, or None."""
    red = os.path.join(folder, "node_modules", "node-red", "red.js") if folder else ""
    return os.path.abspath(red) if red and os.path.exists(red) else None


class NodeRed:
    """One Node-RED process, its user folder in folder, running flow (a list
    of nodes). Started at once; ready() waits for it."""

    def __init__(self, red, folder, flow):
        os.makedirs(folder, exist_ok=True)
        self.port = free_port()
        flows = os.path.join(folder, "flows.json")
        with open(flows, "w") as f:
            json.dump(flow, f)
        settings = os.path.join(folder, "settings.js")
        with open(settings, "w") as f:
            f.write("module.exports = " + json.dumps({
                "uiHost": "127.0.0.1", "uiPort": self.port, "userDir": folder, "flowFile": flows,
                "credentialSecret": False, "disableEditor": True, "httpNodeRoot": False,
                "telemetry": {"enabled": False, "updateNotification": False},
                "diagnostics": {"enabled": False, "ui": False},
                "externalModules": {"autoInstall": False, "palette": {"allowInstall": False}},
                "logging": {"console": {"level": "info", "metrics": False, "audit": False}},
            }) + ";\n")
        self.log = os.path.join(folder, "node-red.log")
        with open(self.log, "w") as out:
            self.proc = subprocess.Popen(["node", "--max-old-space-size=256", red, "--settings", settings],
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                         cwd=folder)
        self.pid = self.proc.pid

    def text(self):
        with open(self.log) as f:
            return f.read()

    def poll(self):
        return self.proc.poll()

    def wait_log(self, what, timeout):
        """Bounded: until what is in its log; an AssertionError with the log's
        end when it is not, or when Node-RED exited."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if what in self.text():
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        raise AssertionError(f"Node-RED: no '{what}' in {timeout} s (exit {self.proc.poll()}): {self.text()[-3000:]}")

    def ready(self, timeout=60, name="Node-RED"):
        """Until its HTTP port accepts and its flow's broker connection is up,
        within timeout; else stopped, and a RuntimeError naming it with its
        log's end."""
        deadline = time.time() + timeout
        try:
            wait_port(self.port, timeout=timeout, proc=self.proc)
            self.wait_log("Connected to broker", max(1.0, deadline - time.time()))
        except (RuntimeError, AssertionError) as e:
            self.stop()
            raise RuntimeError(f"{name} did not start: {str(e)[:200]}: {self.text()[-2000:]}") from None

    def press(self, node):
        """The inject node's button, as the editor presses it."""
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}/inject/{node}", method="POST", data=b"")
        with urllib.request.urlopen(req, timeout=10) as r:
            assert r.status == 200

    def stop(self, timeout=20):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
