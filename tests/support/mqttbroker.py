"""Debian's mosquitto on a free loopback port with a configuration of its own,
for the north and Sparkplug tests and the north benchmark. Plain Python, no
pytest: the benchmark imports it too. A machine without mosquitto raises
NotInstalled, which the tests turn into a skip."""
import os
import shutil
import signal
import subprocess
import time

from ports import free_port, wait_port  # noqa: F401 (the tests take them from here too)


class NotInstalled(RuntimeError):
    pass


class Broker:
    """One mosquitto, its configuration, log (broker.log) and persistence in
    its own folder. stop() and start() keep the port and the persistence, as
    a restart of a real broker does, so persistent sessions outlive it.

    tls: {"ca", "cert", "key", "require_certificate"} for a second, TLS,
    listener (tlsport); acl: the text of an ACL file; passwords: a
    mosquitto_passwd file, and anonymous clients refused; queue_qos0: QoS 0
    messages queued for a persistent session too; log=False for no log but
    mosquitto's errors (the benchmark); extra: more configuration lines (a bridge)."""

    def __init__(self, folder, extra="", tls=None, acl=None, passwords=None, persistence=True, queue_qos0=False,
                 log=True):
        if not shutil.which("mosquitto"):
            raise NotInstalled("mosquitto is not installed (Debian package mosquitto)")
        self.folder = str(folder)
        os.makedirs(self.folder, exist_ok=True)
        self.port = free_port()
        self.tlsport = free_port() if tls else None
        self.logfile = os.path.join(self.folder, "broker.log")
        lines = [
            # Run as root (CI), mosquitto would drop to its own user, who
            # cannot read the test's private temporary folder.
            *(["user root"] if os.geteuid() == 0 else []),
            "per_listener_settings false",
            # A persistent subscriber's queue: large, but not 0 (no limit),
            # with which mosquitto 2.0.11 drops a publisher's connection after
            # refusing one of its messages by ACL.
            "max_queued_messages 1000000",
            f"listener {self.port} 127.0.0.1",
        ]
        if persistence:
            lines += ["persistence true", f"persistence_location {self.folder}/", "autosave_interval 1"]
        else:
            lines += ["persistence false"]
        if queue_qos0:
            lines += ["queue_qos0_messages true"]
        # The log goes to stderr, which start() sends to broker.log, where a
        # configuration mosquitto refuses is said even with log=False.
        lines += ["log_dest stderr", "log_type all"] if log else ["log_dest none"]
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
            path = os.path.join(self.folder, "acl")
            with open(path, "w") as f:
                f.write(acl)
            lines += [f"acl_file {path}"]
        self.conf = os.path.join(self.folder, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n" + extra)
        self.proc = None
        self.start()

    def start(self):
        with open(self.logfile, "a") as err:
            self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=err)
        try:
            wait_port(self.port, proc=self.proc)
        except RuntimeError as e:
            self.stop()
            raise RuntimeError(f"mosquitto did not start: {e}: {self.log()[-2000:]}")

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
            with open(self.logfile) as f:
                return f.read()
        except OSError:
            return ""

    @property
    def url(self):
        return f"mqtt://127.0.0.1:{self.port}"
