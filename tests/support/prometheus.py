"""Debian's Prometheus on a free loopback port with a configuration of its
own, scraping one target every second, and queries through its HTTP API.
Plain Python, no pytest. A machine without Prometheus raises NotInstalled,
which the tests turn into a skip."""
import json
import os
import shutil
import subprocess
import time
import urllib.parse
import urllib.request

from ports import free_port


class NotInstalled(RuntimeError):
    pass


class Prometheus:
    def __init__(self, folder, target, job="plcrtu"):
        exe = shutil.which("prometheus")
        if not exe:
            raise NotInstalled("Prometheus is not installed (Debian package prometheus)")
        os.makedirs(folder, exist_ok=True)
        self.port = free_port()
        conf = os.path.join(folder, "prometheus.yml")
        with open(conf, "w") as f:
            f.write(f"""
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: {job}
    metrics_path: /metrics
    static_configs:
      - targets: ["{target}"]
""")
        self.proc = subprocess.Popen([exe, f"--config.file={conf}", f"--storage.tsdb.path={os.path.join(folder, 'data')}",
                                      f"--web.listen-address=127.0.0.1:{self.port}", "--storage.tsdb.retention.time=1h"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    def query(self, expr, timeout=5):
        """The result of an instant query; a query Prometheus refuses fails."""
        url = f"http://127.0.0.1:{self.port}/api/v1/query?query=" + urllib.parse.quote(expr)
        with urllib.request.urlopen(url, timeout=timeout) as r:
            data = json.loads(r.read().decode())
        assert data["status"] == "success", (expr, data)
        return data["data"]["result"]

    def wait(self, expr, timeout=60):
        """The first non-empty result of expr, once Prometheus has scraped
        enough for it. Bounded; a Prometheus that exits fails at once."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            assert self.proc.poll() is None, f"prometheus exited: {self.proc.stderr.read()[-2000:]}"
            try:
                result = self.query(expr)
                if result:
                    return result
            except OSError:
                pass  # not listening yet
            time.sleep(0.5)
        raise AssertionError(f"Prometheus had no {expr} within {timeout} s")

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
