"""Headless Chromium driven over the DevTools protocol through a pipe
(--remote-debugging-pipe: JSON messages ended by a NUL byte, the browser
reading fd 3 and writing fd 4), with Python's standard library alone: a page
is opened, its own script runs, and the test reads what a person would see
while the page goes on living, with every wait bounded. Plain Python, no
pytest: tools/status_picture.py uses it too. A machine without Chromium
raises NotInstalled, which the tests turn into a skip."""
import base64
import fcntl
import json
import os
import shutil
import subprocess
import threading
import time


class NotInstalled(RuntimeError):
    pass


def chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        if shutil.which(name):
            return shutil.which(name)
    raise NotInstalled("Chromium is not installed (Debian package chromium)")


class Browser:
    """One headless Chromium with a profile folder of its own and one page."""

    def __init__(self, profile, width=1280, height=900):
        exe = chromium()
        os.makedirs(profile, exist_ok=True)
        to_r, to_w = os.pipe()
        from_r, from_w = os.pipe()
        # Above 4 first, so that placing them at 3 and 4 in the child never
        # overwrites one with the other.
        child_r, child_w = fcntl.fcntl(to_r, fcntl.F_DUPFD, 10), fcntl.fcntl(from_w, fcntl.F_DUPFD, 10)
        os.close(to_r), os.close(from_w)

        def fds():
            os.dup2(child_r, 3)
            os.dup2(child_w, 4)

        args = [exe, "--headless", "--remote-debugging-pipe", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-first-run", "--no-default-browser-check", "--hide-scrollbars", "--mute-audio",
                f"--user-data-dir={profile}", f"--window-size={width},{height}", "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        self.log = os.path.join(profile, "chromium.log")
        with open(self.log, "w") as err:
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=err, stderr=err, pass_fds=(3, 4),
                                         preexec_fn=fds)
        os.close(child_r), os.close(child_w)
        self.out = os.fdopen(to_w, "wb", buffering=0)
        self.inp = from_r
        self.next = 0
        self.replies, self.events = {}, []
        self.cond = threading.Condition()
        self.gone = False
        threading.Thread(target=self._read, daemon=True).start()
        self.session = None
        self.width, self.height = width, height

    def _read(self):
        buf = b""
        while True:
            try:
                chunk = os.read(self.inp, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                with self.cond:
                    self.gone = True
                    self.cond.notify_all()
                return
            buf += chunk
            while b"\0" in buf:
                raw, buf = buf.split(b"\0", 1)
                m = json.loads(raw)
                with self.cond:
                    if "id" in m:
                        self.replies[m["id"]] = m
                    else:
                        self.events.append(m)
                    self.cond.notify_all()

    def _tail(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def send(self, method, params=None, timeout=30, session=True):
        """The result of one command; its error raised, a browser that does
        not answer in timeout seconds a failure."""
        with self.cond:
            self.next += 1
            mid = self.next
        m = {"id": mid, "method": method, "params": params or {}}
        if session and self.session:
            m["sessionId"] = self.session
        self.out.write(json.dumps(m).encode() + b"\0")
        deadline = time.time() + timeout
        with self.cond:
            while mid not in self.replies:
                left = deadline - time.time()
                if self.gone or left <= 0:
                    raise RuntimeError(f"Chromium did not answer {method} in {timeout} s: {self._tail()}")
                self.cond.wait(left)
            reply = self.replies.pop(mid)
        if "error" in reply:
            raise RuntimeError(f"{method}: {reply['error']}")
        return reply.get("result", {})

    def event(self, method, since=0, timeout=30):
        """The first event named method from index since on of the events so far."""
        deadline = time.time() + timeout
        with self.cond:
            while True:
                for e in self.events[since:]:
                    if e["method"] == method and e.get("sessionId") == self.session:
                        return e
                left = deadline - time.time()
                if self.gone or left <= 0:
                    raise RuntimeError(f"no {method} from Chromium in {timeout} s: {self._tail()}")
                self.cond.wait(left)

    def navigations(self):
        """Main-frame navigations of the page so far: 1 after open(), more
        after each reload."""
        with self.cond:
            return sum(1 for e in self.events if e["method"] == "Page.frameNavigated" and
                       e.get("sessionId") == self.session and "parentId" not in e["params"]["frame"])

    def open(self, url, timeout=30):
        target = self.send("Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
        self.session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True},
                                 session=False)["sessionId"]
        self.send("Page.enable")
        self.send("Emulation.setDeviceMetricsOverride",
                  {"width": self.width, "height": self.height, "deviceScaleFactor": 1, "mobile": False})
        with self.cond:
            since = len(self.events)
        self.send("Page.navigate", {"url": url})
        self.event("Page.loadEventFired", since, timeout)

    def eval(self, expression, timeout=30):
        """The value of a JavaScript expression in the page (JSON-able)."""
        r = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True, "awaitPromise": True},
                      timeout=timeout)
        if "exceptionDetails" in r:
            raise RuntimeError(f"the page threw on {expression[:80]}: {r['exceptionDetails']}")
        return r["result"].get("value")

    def wait(self, expression, timeout=20, what=None):
        """Until a JavaScript expression is truthy; its value. Bounded."""
        deadline = time.time() + timeout
        value = None
        while time.time() < deadline:
            value = self.eval(expression)
            if value:
                return value
            time.sleep(0.2)
        raise AssertionError(f"the page never showed {what or expression} in {timeout} s; last {value!r}")

    def screenshot(self, clip=None):
        """PNG bytes of the page, or of clip {x, y, width, height} of it."""
        params = {"format": "png", "captureBeyondViewport": True}
        if clip:
            params["clip"] = dict(clip, scale=1)
        return base64.b64decode(self.send("Page.captureScreenshot", params, timeout=60)["data"])

    def close(self):
        try:
            self.send("Browser.close", session=False, timeout=5)
        except (RuntimeError, OSError):
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.close()
        os.close(self.inp)
