"""plcrtu poll --mqtt against Debian's mosquitto: every value a subscriber
gets matches the simulator's registers, typed and ordered as the tag says;
every message matches the documented schema; the status topic and the will;
QoS; nothing lost while the broker is away or the poller is killed; drops at
the buffer's bound counted exactly."""
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import threading
import time

import pytest

from conftest import Gate, Subscriber
from ports import free_port
from tooltest import stop

# One row per tag: (type, order, value as written, element). Elements leave
# room for the widest type; the orders are each a 32- and 64-bit layout.
TYPED = []
_e = 0
for _type, _value in [("u16", "54321"), ("s16", "-12345"), ("hex", "0xBEEF"), ("u32", "3000000000"),
                      ("s32", "-2000000000"), ("f32", "3.14"), ("f64", "-1234.5678901234"), ("str:8", "BOILER2")]:
    orders = ["ABCD", "BADC"] if _type in ("u16", "s16", "hex", "str:8") else ["ABCD", "CDAB", "BADC", "DCBA"]
    for _order in orders:
        TYPED.append((_type, _order, _value, _e))
        _e += 4


def registers_to_bytes(words, order):
    """The value's bytes, high byte first (A B C D ...), from its registers as
    the controller keeps them, written out here apart from the tool."""
    if order in ("CDAB", "DCBA"):
        words = list(reversed(words))
    b = b"".join(struct.pack(">H", w) for w in words)
    if order in ("BADC", "DCBA"):
        b = b"".join(bytes([b[i + 1], b[i]]) for i in range(0, len(b), 2))
    return b


def decode(type_, order, words):
    if type_.startswith("str"):
        b = b"".join(struct.pack(">H", w) for w in words)
        if order == "BADC":
            b = b"".join(bytes([b[i + 1], b[i]]) for i in range(0, len(b), 2))
        return b.split(b"\0")[0].decode()
    b = registers_to_bytes(words, order)
    fmt = {"u16": ">H", "s16": ">h", "hex": ">H", "u32": ">I", "s32": ">i", "f32": ">f", "f64": ">d"}[type_]
    return struct.unpack(fmt, b)[0]


def width(type_):
    return {"u16": 1, "s16": 1, "hex": 1, "u32": 2, "s32": 2, "f32": 2, "f64": 4, "str:8": 4}[type_]


def read_registers(tool, sim, element, count):
    rc, out, err = tool.run(sim + ["--json", "read", f"N{element}", str(count)])
    assert rc == 0, err
    import json
    return json.loads(out)["steps"][0]["values"]


def poll_args(sim, broker, tmp_path, *more):
    # --json: the records go to stdout, the statistics to stderr.
    return sim + ["--json", "poll"] + list(more) + ["--mqtt", broker.url, "--mqtt-buffer", str(tmp_path / "buffer"),
                                          "--mqtt-reconnect-max", "1"]


class Poller:
    """plcrtu poll in the background, its records thrown away (a pipe nobody
    reads would stop it) and its messages kept in a file."""

    def __init__(self, tool, args, tmp_path, name="poller", pipe=False):
        self.log = tmp_path / f"{name}.err"
        self.err = open(self.log, "a")
        self.copier = None
        if not pipe:
            self.proc = subprocess.Popen(tool.prefix + list(args), stdout=subprocess.DEVNULL, stderr=self.err)
            return
        # stderr through a pipe, written to the log by this process: for a
        # poller whose own writes to files are to fail.
        self.proc = subprocess.Popen(tool.prefix + list(args), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        def copy():
            for line in self.proc.stderr:
                self.err.write(line.decode(errors="replace"))
                self.err.flush()
        self.copier = threading.Thread(target=copy, daemon=True)
        self.copier.start()

    def _join(self):
        if self.copier:
            self.copier.join(10)

    def end(self, sig=signal.SIGTERM, timeout=20):
        """Signals the poller, waits for it, and returns what it said."""
        self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout)
        finally:
            stop(self.proc)
            self._join()
            self.err.close()
        return self.log.read_text()

    def close(self):
        stop(self.proc)
        self._join()
        self.err.close()


def wait_live(sub, timeout=90):
    """Until the messages arriving are values read a moment ago: whatever
    the poller buffered has been replayed (bounded, for a loaded machine)."""
    def live(m):
        tail = [json.loads(x[1]) for x in m[-20:] if x[1].startswith(b"{")]
        return tail and all("ts" in t and time.time() - ts_of(t) < 1.0 for t in tail)
    sub.wait(live, timeout=timeout, what="the replay to catch up")


def mqtt_stats(err):
    m = re.search(r"(\d+) messages made, (\d+) delivered, (\d+) refused by the broker, (\d+) resent", err)
    assert m, err
    d = re.search(r"(\d+) dropped at the bound", err)
    return {"made": int(m[1]), "delivered": int(m[2]), "refused": int(m[3]), "resent": int(m[4]),
            "dropped": int(d[1])}


def seqs(messages):
    return [p["seq"] for _, p in messages if "seq" in p]


def check_complete(got, last):
    """Every seq from 1 to last arrived; duplicates (QoS 1) are counted, not lost."""
    s = seqs(got)
    missing = sorted(set(range(1, last + 1)) - set(s))
    assert not missing, f"{len(missing)} seqs lost: {missing[:20]}"
    return len(s) - len(set(s))


@pytest.mark.parametrize("qos", [0, 1, 2])
def test_every_value_matches_the_registers_typed_and_ordered_as_the_tag_says(tool, tcp_sim, broker, tmp_path,
                                                                            schema, qos):
    rows = ["name,station,element,type,order,scale,unit"]
    writes = []
    for type_, order, value, e in TYPED:
        name = f"{type_.replace(':', '')}_{order}"
        rows.append(f"{name},1,N{e},{type_},{order},,")
        writes += ["then", "write", f"N{e}", "--type", type_.split(":")[0], "--order", order, value]
    rows += ["scaled,1,N200,s16,,0.1,degC", "pump,1,Y5,bool,,,", "valve,1,Y6,bool,,,"]
    writes += ["then", "write", "N200", "--type", "s16", "--scale", "0.1", "21.5", "then", "set", "Y5", "on",
               "then", "set", "Y6", "off"]
    rc, _, err = tool.run(tcp_sim + writes[1:])
    assert rc == 0, err
    tags = tmp_path / "tags.csv"
    tags.write_text("\n".join(rows) + "\n")
    ntags = len(rows) - 1

    sub = Subscriber(broker.port, ["plcrtu/#"], client_id=f"sub-values-{qos}")
    rc, out, err = tool.run(poll_args(tcp_sim, broker, tmp_path, "--tags", str(tags), "--count", "3",
                                      "--interval", "100", "--mqtt-qos", str(qos)))
    assert rc == 0, err
    sub.wait(lambda m: len([x for x in m if x[0].count("/") == 3]) >= 3 * ntags, what="three scans of every tag")
    sub.close()

    regs = read_registers(tool, tcp_sim, 0, _e)
    got = sub.json("plcrtu/line1/1/")
    assert len(got) == 3 * ntags
    for topic, p in got:
        errors = list(schema.iter_errors(p))
        assert not errors, f"{topic} {p}: {errors[0].message}"
        assert p["quality"] == "good", p
    assert {q for t, _, q, _, _ in sub.take() if t.startswith("plcrtu/line1/1/")} == {qos}
    by = {}
    for topic, p in got:
        by.setdefault(topic.rsplit("/", 1)[1], []).append(p["value"])
    for type_, order, value, e in TYPED:
        name = f"{type_.replace(':', '')}_{order}"
        expect = decode(type_, order, regs[e:e + width(type_)])
        # Both the registers and the value as written: one wrong the same way
        # in the tool's codec and in the decode above cannot pass.
        written = value if type_.startswith("str") else (int(value, 0) if type_ in ("u16", "s16", "hex", "u32", "s32")
                                                          else float(value))
        for v in by[name]:
            if type_ == "f32":
                assert v == pytest.approx(expect, rel=1e-7) and v == pytest.approx(written, rel=1e-7), (name, v)
            else:
                assert v == expect == written, (name, v, expect, written)
    assert by["scaled"] == [21.5] * 3
    assert by["pump"] == [True] * 3 and by["valve"] == [False] * 3
    assert sorted(seqs(got)) == list(range(1, 3 * ntags + 1))


def test_qos_0_past_the_clients_in_flight_window_is_delivered_and_counted(tool, tcp_sim, broker, tmp_path):
    # 1250 messages, more than the 1000 the client holds in flight: a QoS 0
    # message the library writes at once must leave the window, or the
    # poller stops publishing at the 1001st and counts nothing delivered.
    sub = Subscriber(broker.port, ["plcrtu/line1/1/#"], client_id="sub-qos0-window")
    rc, _, err = tool.run(poll_args(tcp_sim, broker, tmp_path, "N0", "125", "--count", "10", "--interval", "0",
                                    "--mqtt-qos", "0"))
    assert rc == 0, err
    stats = mqtt_stats(err)
    assert stats["made"] == 1250 and stats["delivered"] == 1250, err
    assert "buffer: 0 in memory, 0 on disk" in err, err
    sub.wait(lambda m: 1250 in seqs(sub.json("plcrtu/line1/1/")), what="the last seq")
    sub.close()


def blocked_signals(pid):
    """{thread id: the set of signals it blocks}, from /proc."""
    out = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/status") as f:
            mask = int(re.search(r"^SigBlk:\s*([0-9a-f]+)", f.read(), re.M)[1], 16)
        out[int(task)] = {n for n in range(1, 65) if mask >> (n - 1) & 1}
    return out


def test_stop_signals_reach_the_poll_loop_not_the_mqtt_network_thread(tool, tcp_sim, broker, tmp_path):
    # A handler that runs on the network thread sets the stop behind the
    # poll loop's back: every thread but the main one blocks SIGINT and
    # SIGTERM, and the main one takes them.
    p = Poller(tool, poll_args(tcp_sim, broker, tmp_path, "N0", "2", "--interval", "200"), tmp_path)
    try:
        sub = Subscriber(broker.port, ["plcrtu/line1/status"], client_id="sub-signals")
        sub.wait(lambda m: any(x[1] == b"online" for x in m), what="online")
        sub.close()
        masks = blocked_signals(p.proc.pid)
        others = {t: m for t, m in masks.items() if t != p.proc.pid}
        assert others, "no network thread"
        for t, m in others.items():
            assert {signal.SIGINT, signal.SIGTERM} <= m, (t, sorted(m))
        assert not {signal.SIGINT, signal.SIGTERM} & masks[p.proc.pid]
        assert "mqtt statistics" in p.end(signal.SIGTERM)
        assert p.proc.returncode == 0
    finally:
        p.close()


@pytest.mark.parametrize("end", ["SIGTERM", "SIGKILL"])
def test_status_is_online_while_running_and_offline_after_a_clean_exit_or_as_the_will(tool, tcp_sim, broker,
                                                                                        tmp_path, end):
    p = Poller(tool, poll_args(tcp_sim, broker, tmp_path, "N0", "2", "--interval", "200"), tmp_path)
    try:
        sub = Subscriber(broker.port, ["plcrtu/line1/status"], client_id=f"sub-status-{end}")
        sub.wait(lambda m: any(x[1] == b"online" for x in m), what="online")
        p.end(getattr(signal, end))
        sub.wait(lambda m: m[-1][1] == b"offline", what="offline")
        sub.close()
    finally:
        p.close()
    # Retained: a subscriber that comes later still reads offline.
    late = Subscriber(broker.port, ["plcrtu/line1/status"], client_id=f"sub-late-{end}")
    late.wait(lambda m: len(m) >= 1, what="the retained status")
    assert late.take()[0][1] == b"offline" and late.take()[0][3]
    late.close()


def test_the_broker_stopped_for_10_s_mid_run_loses_nothing(tool, tcp_sim, broker, tmp_path, schema):
    sub = Subscriber(broker.port, ["plcrtu/line1/1/#"], client_id="sub-restart")
    p = Poller(tool, poll_args(tcp_sim, broker, tmp_path, "N0", "20", "--interval", "100"), tmp_path)
    try:
        sub.wait(lambda m: len(m) >= 100, what="the first messages")
        broker.stop()
        down = time.time()
        time.sleep(10)
        broker.start()
        up = time.time()
        wait_live(sub)
        err = p.end()
    finally:
        p.close()
    s = mqtt_stats(err)
    sub.wait(lambda m: len(set(seqs(sub.json()))) >= s["made"], timeout=30, what=f"all {s['made']} messages")
    got = sub.json()
    sub.close()
    dups = check_complete(got, s["made"])
    assert s["dropped"] == 0 and s["refused"] == 0
    # The outage was buffered, not skipped: values made while the broker was
    # away arrived with the times they were read.
    during = [p for _, p in got if down + 0.5 < ts_of(p) < up - 0.5]
    assert len(during) >= 20 * 8, len(during)
    for _, p in got:
        assert not list(schema.iter_errors(p))
    print(f"sent {s['made']}, received {len(seqs(got))} ({dups} duplicates), resent {s['resent']}")


def ts_of(p):
    import datetime
    return datetime.datetime.strptime(p["ts"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def test_a_poller_killed_while_the_broker_is_down_replays_oldest_first_on_restart(tool, tcp_sim, broker, tmp_path):
    sub = Subscriber(broker.port, ["plcrtu/line1/1/#"], client_id="sub-kill")
    args = poll_args(tcp_sim, broker, tmp_path, "N0", "10", "--interval", "100")
    p = Poller(tool, args, tmp_path, "first")
    try:
        sub.wait(lambda m: len(m) >= 50, what="the first messages")
        broker.stop()
        time.sleep(3)
        p.end(signal.SIGKILL)  # no clean exit, no flush
        killed = time.time()
        p = Poller(tool, args, tmp_path, "second")
        time.sleep(2)
        broker.start()
        wait_live(sub)
        err = p.end()
    finally:
        p.close()
    s = mqtt_stats(err)
    sub.wait(lambda m: max(seqs(sub.json()) or [0]) >= 300, timeout=30, what="the replay")
    time.sleep(1)
    got = sub.json()
    sub.close()
    last = max(seqs(got))
    dups = check_complete(got, last)
    assert s["dropped"] == 0
    # The first run's outage (made before the kill) arrived, with its own
    # times, and ahead of every value the second run made after reconnecting.
    firsts = []
    seen = set()
    for _, p in got:
        if p["seq"] not in seen:
            seen.add(p["seq"])
            firsts.append(p)
    assert [p["seq"] for p in firsts] == sorted(p["seq"] for p in firsts), "not replayed oldest first"
    before_kill = [p for p in firsts if ts_of(p) < killed]
    assert len(before_kill) >= 10 * 25
    print(f"last seq {last}, received {len(seqs(got))} ({dups} duplicates)")


def settled(sub, quiet=1.0, timeout=30):
    """The subscriber's messages once nothing new arrived for quiet seconds."""
    deadline = time.time() + timeout
    n, since = -1, time.time()
    while time.time() < deadline:
        got = len(sub.take())
        if got != n:
            n, since = got, time.time()
        elif time.time() - since >= quiet:
            break
        time.sleep(0.1)
    return sub.json()


@pytest.mark.parametrize("acks", ["flowing", "held"])
def test_a_poller_killed_while_connected_loses_nothing_and_seq_goes_on(tool, tcp_sim, broker, tmp_path, acks):
    # Every message is in the buffer's file before the client has it: a
    # kill -9 while connected loses none, whether the broker has been
    # acknowledging (flowing) or its acknowledgements stopped reaching the
    # poller, so that the in-flight window is full and what the poller makes
    # waits in it (held: a slow broker or link).
    sub = Subscriber(broker.port, ["plcrtu/line1/1/#"], client_id=f"sub-kill-connected-{acks}", qos=1)
    gate = Gate(broker.port, swallow="answers")
    args = tcp_sim + ["--json", "poll", "N0", "50", "--interval", "50", "--mqtt", f"mqtt://127.0.0.1:{gate.port}",
                      "--mqtt-buffer", str(tmp_path / "buffer"), "--mqtt-reconnect-max", "1"]
    p = Poller(tool, args, tmp_path, "first")
    try:
        sub.wait(lambda m: len(m) >= 500, what="the first messages")
        if acks == "held":
            gate.shut.set()
        time.sleep(2.5)
        p.end(signal.SIGKILL)
        killed = time.time()
        gate.shut.clear()
        p = Poller(tool, args, tmp_path, "second")
        wait_live(sub)
        time.sleep(1)
        err = p.end()
    finally:
        p.close()
        gate.close()
    s = mqtt_stats(err)
    assert s["dropped"] == 0 and s["refused"] == 0, err
    # Everything made was delivered and left the file: the newest seq that
    # arrived is the last one made.
    assert "buffer: 0 in memory, 0 on disk" in err, err
    got = settled(sub)
    last = max(seqs(got))
    dups = check_complete(got, last)
    # A seq that came twice is the same message sent again, not a seq given
    # to a second message (a subscriber that drops repeats would lose it).
    by = {}
    for t, pl in got:
        by.setdefault(pl["seq"], set()).add((t, json.dumps(pl, sort_keys=True)))
    reused = [q for q, v in by.items() if len(v) > 1]
    assert not reused, f"{len(reused)} seqs name two different messages: {sorted(reused)[:10]}"
    # The second run goes on past every seq the first one made.
    first = [pl["seq"] for _, pl in got if ts_of(pl) < killed]
    second = [pl["seq"] for _, pl in got if ts_of(pl) >= killed]
    assert first and second and max(first) < min(second)
    # Apart from seq: the first run's values arrived up to the kill, all 50
    # tags of every scan (one request, written in one transaction).
    scans = {}
    for t, pl in got:
        if ts_of(pl) < killed:
            scans.setdefault(pl["ts"], set()).add(t)
    assert max(ts_of({"ts": ts}) for ts in scans) > killed - 1.0
    assert all(len(tags) == 50 for tags in scans.values())
    if acks == "held":
        # Hundreds of messages were in the poller only at the kill: made, not
        # at the broker (the in-flight window full), and not lost.
        early = {json.loads(x[1])["seq"] for x in sub.take() if x[4] < killed and x[1].startswith(b"{")}
        assert len(set(first) - early) > 500, (len(set(first)), len(early))
    sub.close()
    print(f"{acks}: last seq {last}, {len(set(first))} made before the kill, received {len(seqs(got))}"
          f" ({dups} duplicates)")


def wait_for_drops(folder, timeout):
    """Until the buffer file in folder has been kept at its bound for a
    while. The poller holds the file locked, so its counters cannot be read
    while it runs; the size of the file and its WAL stands for them: three
    times a bound of 1 MB is well past it."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        size = sum(f.stat().st_size for f in folder.glob("*.db*")) if folder.is_dir() else 0
        if size > 3 << 20:
            time.sleep(0.5)
            return
        time.sleep(0.05)
    raise AssertionError(f"the buffer in {folder} never grew past its bound")


def test_at_the_disk_bound_the_oldest_are_dropped_and_the_drops_counted_exactly(tool, tcp_sim, broker, tmp_path,
                                                                                   schema):
    sub = Subscriber(broker.port, ["plcrtu/#"], client_id="sub-bound")
    broker.stop()
    # About 70 bytes a message, 100 a request every millisecond the
    # simulator allows: the 1 MB bound (about 15,000 messages) is passed
    # within a second or two. The file is watched, not a clock: the broker
    # comes back once the bound has been kept for a while.
    p = Poller(tool, poll_args(tcp_sim, broker, tmp_path, "N0", "100", "--interval", "1", "--mqtt-buffer-mb", "1"),
               tmp_path)
    try:
        wait_for_drops(tmp_path / "buffer", timeout=30)
        broker.start()
        # The backlog replayed: the newest message arriving is a live one.
        wait_live(sub)
        err = p.end()
    finally:
        p.close()
    s = mqtt_stats(err)
    assert s["dropped"] > 0, err
    sub.wait(lambda m: len(set(seqs(sub.json()))) + s["dropped"] >= s["made"] + 1, timeout=30,
             what="everything not dropped")
    time.sleep(0.5)
    got = sub.json()
    sub.close()
    reports = [p for t, p in got if t == "plcrtu/line1/status/dropped"]
    for _, p in got:
        assert not list(schema.iter_errors(p)), p
    received = set(seqs(got))
    last = max(received)
    missing = set(range(1, last + 1)) - received
    # Exactly the dropped ones are missing, the oldest that waited: the gap
    # is one run, but for messages already on their way to the broker when
    # the bound was kept during the replay, which are never dropped (at most
    # the in-flight window of 1,000 between two runs of the gap).
    assert len(missing) == s["dropped"] == sum(r["dropped"] for r in reports) == reports[-1]["total"]
    ordered = sorted(missing)
    between = [b - a - 1 for a, b in zip(ordered, ordered[1:]) if b - a > 1]
    assert all(n <= 1000 for n in between), between
    print(f"made {s['made']}, dropped {s['dropped']}, received {len(received)}")


def test_a_buffer_file_that_stops_taking_writes_loses_nothing_and_says_so(tool, tcp_sim, broker, tmp_path):
    """A full disk, as a file size limit on the running poller (prlimit):
    every write to the buffer fails the way it would (and so would its
    stderr to a file: it goes through a pipe here). The poller says so,
    goes on from memory with every seq in order, and says when the file
    takes writes again, each once."""
    if not shutil.which("prlimit"):
        pytest.skip("prlimit is not installed (Debian package util-linux)")
    sub = Subscriber(broker.port, ["plcrtu/#"], client_id="sub-full")
    p = Poller(tool, poll_args(tcp_sim, broker, tmp_path, "N0", "50", "--interval", "50"), tmp_path, pipe=True)
    try:
        sub.wait(lambda m: len(seqs(sub.json())) >= 500, timeout=30, what="the first messages")
        limit = subprocess.run(["prlimit", "--pid", str(p.proc.pid), "--fsize=1:"], capture_output=True, text=True)
        assert limit.returncode == 0, limit.stderr
        deadline = time.time() + 30
        while "wait in memory only" not in p.log.read_text() and time.time() < deadline:
            time.sleep(0.1)
        full = len(seqs(sub.json()))
        sub.wait(lambda m: len(seqs(sub.json())) >= full + 1000, timeout=30, what="messages while the file is full")
        assert p.proc.poll() is None, "the poller died at the size limit"
        subprocess.run(["prlimit", "--pid", str(p.proc.pid), "--fsize=unlimited:"], check=True)
        deadline = time.time() + 30
        while "takes writes again" not in p.log.read_text() and time.time() < deadline:
            time.sleep(0.1)
        time.sleep(1)
        err = p.end()
    finally:
        p.close()
    said = err.splitlines()
    refused = [x for x in said if "wait in memory only" in x]
    # Each said once, the recovery only once a write goes in again (not on
    # a scan that had nothing to write), the cause named.
    assert len(refused) == 1 and f"buffer {tmp_path / 'buffer'}/" in refused[0] and "file size limit" in refused[0], err
    assert [x for x in said if x.endswith("the buffer's file takes writes again")] == [
        "plcrtu: mqtt: the buffer's file takes writes again"], err
    s = mqtt_stats(err)
    assert s["dropped"] == 0, err
    sub.wait(lambda m: max(seqs(sub.json()) or [0]) >= s["made"], timeout=30, what="every message")
    got = sub.json()
    sub.close()
    duplicates = check_complete(got, s["made"])
    print(f"made {s['made']}, {duplicates} duplicates; said: {refused[0]}")


def test_with_the_broker_away_a_full_buffer_file_is_said_once_and_no_recovery_is_made_up(tool, tcp_sim, tmp_path):
    """The broker away and the file at a size limit: every scan's write is
    refused, and the scans with nothing new to write (values unchanged) are
    no recovery to say. One refusal, no "takes writes again", nothing else
    about the file."""
    if not shutil.which("prlimit"):
        pytest.skip("prlimit is not installed (Debian package util-linux)")
    away = f"mqtt://127.0.0.1:{free_port()}"
    args = tcp_sim + ["--json", "poll", "N0", "50", "--interval", "20", "--mqtt", away,
                      "--mqtt-buffer", str(tmp_path / "buffer"), "--mqtt-reconnect-max", "1"]
    p = Poller(tool, args, tmp_path, pipe=True)
    try:
        time.sleep(0.5)
        limit = subprocess.run(["prlimit", "--pid", str(p.proc.pid), "--fsize=1:"], capture_output=True, text=True)
        assert limit.returncode == 0, limit.stderr
        rc, _, err = tool.run(tcp_sim + ["write", "N0", "1"])  # a change: a message to write
        assert rc == 0, err
        time.sleep(2)  # about 100 scans, nearly all with nothing new
        rc, _, err = tool.run(tcp_sim + ["write", "N0", "2"])
        assert rc == 0, err
        time.sleep(0.5)
        err = p.end()
    finally:
        p.close()
    said = [x for x in err.splitlines() if x.startswith("plcrtu: mqtt: ") and "buffer" in x]
    assert len(said) == 1 and "wait in memory only" in said[0] and "file size limit" in said[0], err


def test_a_silent_station_goes_bad_then_stale_with_its_last_good_value_and_good_again(tool, tcp_sim, broker,
                                                                                        tmp_path, schema):
    rc, _, err = tool.run(tcp_sim + ["write", "N0", "7"])
    assert rc == 0, err
    gate = Gate(int(tcp_sim[1].rsplit(":", 1)[1]))
    sub = Subscriber(broker.port, ["plcrtu/line1/1/#"], client_id="sub-stale")
    p = Poller(tool, poll_args(["--tcp", f"127.0.0.1:{gate.port}", "--timeout", "100", "--retries", "1"], broker,
                               tmp_path, "N0", "--interval", "100", "--backoff-after", "2", "--backoff", "1500"),
               tmp_path)
    try:
        sub.wait(lambda m: len(m) >= 3, what="good values")
        gate.shut.set()
        shut = time.time()
        sub.wait(lambda m: any(b'"stale"' in x[1] for x in m), what="stale")
        rc, _, err = tool.run(tcp_sim + ["write", "N0", "8"])
        assert rc == 0, err
        time.sleep(0.5)
        gate.shut.clear()
        opened = time.time()
        sub.wait(lambda m: any(b'"value":8' in x[1] for x in m), timeout=10, what="good again")
        p.end()
    finally:
        p.close()
        gate.close()
    got = [pl for _, pl in sub.json()]
    sub.close()
    for pl in got:
        assert not list(schema.iter_errors(pl)), pl
    qualities = [pl["quality"] for pl in got]
    # good ... bad (the first failures) ... stale (in backoff) ... good.
    collapsed = [q for i, q in enumerate(qualities) if i == 0 or q != qualities[i - 1]]
    assert collapsed == ["good", "bad", "stale", "good"], qualities
    lastgood = [pl for pl in got if pl["quality"] == "good" and ts_of(pl) < shut][-1]
    for pl in got:
        if pl["quality"] == "stale":
            assert pl["value"] == 7 and pl["ts"] == lastgood["ts"] and "backoff" in pl["error"], pl
        if pl["quality"] == "bad":
            assert pl["value"] is None and "timeout" in pl["error"] and ts_of(pl) >= shut - 0.01, pl
    back = [pl for pl in got if pl["quality"] == "good" and pl["value"] == 8]
    assert back and ts_of(back[0]) >= opened - 0.01


def test_a_change_within_the_deadband_waits_for_the_integrity_publish_and_one_past_it_goes_at_once(
        tool, tcp_sim, broker, tmp_path):
    tags = tmp_path / "tags.csv"
    tags.write_text("name,element,deadband\nabs,N0,5\npct,N1,10%\nevery,N2,\n")
    rc, _, err = tool.run(tcp_sim + ["write", "N0", "100", "200", "0"])
    assert rc == 0, err
    sub = Subscriber(broker.port, ["plcrtu/line1/1/#"], client_id="sub-deadband")
    p = Poller(tool, poll_args(tcp_sim, broker, tmp_path, "--tags", str(tags), "--interval", "100",
                               "--mqtt-integrity", "2"), tmp_path)

    def values(tag):
        return [(pl["value"], ts_of(pl)) for t, pl in sub.json(f"plcrtu/line1/1/{tag}")]

    try:
        sub.wait(lambda m: values("abs") and values("pct"), what="the first values")
        start = time.time()
        rc, _, err = tool.run(tcp_sim + ["write", "N0", "105", "220"])  # at the band: not past it
        assert rc == 0, err
        # The exact timing (the band, the period to the millisecond) is the
        # unit tests' on a manual clock; here the real path, with slack.
        time.sleep(0.5)
        assert [v for v, _ in values("abs")] == [100] and [v for v, _ in values("pct")] == [200]
        rc, _, err = tool.run(tcp_sim + ["write", "N0", "94", "179"])  # past it, from the last published
        assert rc == 0, err
        wrote = time.time()
        sub.wait(lambda m: len(values("abs")) == 2 and len(values("pct")) == 2, timeout=2, what="the change")
        assert values("abs")[1][0] == 94 and values("pct")[1][0] == 179
        assert values("abs")[1][1] - wrote < 0.5
        rc, _, err = tool.run(tcp_sim + ["write", "N0", "96", "190"])  # within the band again
        assert rc == 0, err
        sub.wait(lambda m: len(values("abs")) >= 3 and len(values("pct")) >= 3, timeout=4, what="the integrity publish")
        assert values("abs")[2][0] == 96 and values("pct")[2][0] == 190
        assert values("abs")[2][1] - start > 1
        p.end()
    finally:
        p.close()
    # Without a deadband a tag goes out every scan (10 a second).
    assert len(values("every")) > 10
    sub.close()


def test_scan_classes_run_each_tag_on_its_own_interval(tool, tcp_sim, broker, tmp_path):
    tags = tmp_path / "tags.csv"
    tags.write_text("name,element,interval\nfast,N0,100\nfast2,N1,100\nslow,N10,1000\nplain,N20,\n")
    rc, out, err = tool.run(["frames", "--tags", str(tags)])
    assert rc == 0 and "every 100 ms" in out and "every 1000 ms" in out, out
    # fast and fast2 share a class and a request; slow is apart though 9 registers away.
    assert re.search(r"read N0 2 .*every 100 ms", out) and re.search(r"read N10 1 .*every 1000 ms", out), out
    sub = Subscriber(broker.port, ["plcrtu/line1/1/#"], client_id="sub-classes")
    p = Poller(tool, poll_args(tcp_sim, broker, tmp_path, "--tags", str(tags), "--interval", "500"), tmp_path)
    try:
        sub.wait(lambda m: sum(1 for x in m if x[0].endswith("/slow")) >= 4, timeout=10, what="four slow scans")
        p.end()
    finally:
        p.close()
    times = {}
    for t, pl in sub.json():
        times.setdefault(t.rsplit("/", 1)[1], []).append(ts_of(pl))
    sub.close()
    span = times["slow"][-1] - times["slow"][0]

    def gaps(name):
        v = times[name]
        return sorted(b - a for a, b in zip(v, v[1:]))

    assert 2.8 < span < 3.3
    # The middle gap of each class is its interval, give or take a scan.
    for name, ms in [("fast", 100), ("fast2", 100), ("slow", 1000), ("plain", 500)]:
        g = gaps(name)
        assert abs(g[len(g) // 2] - ms / 1000) < 0.03, (name, g)


WRITE_TAGS = "name,element,type,scale,writable\nsetpoint,N50,s16,0.1,yes\nreadonly,N51,u16,,no\nrun,Y7,bool,,yes\n"

# (tag, payload, retained, ok, what the result says, register or bit after)
WRITE_CASES = [
    ("setpoint", "21.5", False, True, "21.5", ("N50", 215)),
    ("run", "true", False, True, "true", ("Y7", 1)),
    ("setpoint", '{"value": 22.5}', False, True, "22.5", ("N50", 225)),
    ("readonly", "5", False, False, "not writable", ("N51", 0)),
    ("setpoint", "30", True, False, "retained", ("N50", 225)),
    ("setpoint", "4000", False, False, "out of range", ("N50", 225)),
    ("setpoint", "21.55", False, False, "not a whole number", ("N50", 225)),
    ("setpoint", "warm", False, False, "setpoint", ("N50", 225)),
]


def read_one(tool, sim, element):
    rc, out, err = tool.run(sim + ["--json", "read", element, "1"])
    assert rc == 0, err
    import json
    return json.loads(out)["steps"][0]["values"][0]


def publisher(port):
    mqtt = pytest.importorskip("paho.mqtt.client")
    c = mqtt.Client(client_id="plcrtu-test-pub", protocol=mqtt.MQTTv311)
    c.connect("127.0.0.1", port)
    c.loop_start()
    return c


@pytest.mark.parametrize("writes", [True, False])
def test_set_messages_write_only_writable_tags_with_checked_values_and_say_so(tool, tcp_sim, broker, tmp_path,
                                                                              writes):
    tags = tmp_path / "tags.csv"
    tags.write_text(WRITE_TAGS)
    sub = Subscriber(broker.port, ["plcrtu/line1/1/+/set/result", "plcrtu/line1/1/setpoint"],
                     client_id=f"sub-writes-{writes}")
    pub = publisher(broker.port)
    p = Poller(tool, poll_args(tcp_sim, broker, tmp_path, "--tags", str(tags), "--interval", "100",
                               *(["--mqtt-writes"] if writes else [])), tmp_path)
    try:
        sub.wait(lambda m: any(x[0].endswith("/setpoint") for x in m), what="the first value")
        time.sleep(0.3)  # the poller's subscriptions follow its first publish
        for n, (tag, payload, retained, ok, says, (element, after)) in enumerate(WRITE_CASES):
            pub.publish(f"plcrtu/line1/1/{tag}/set", payload, qos=1, retain=retained).wait_for_publish()
            sub.wait(lambda m: len([x for x in m if x[0].endswith("/set/result")]) >= n + 1, timeout=5,
                     what=f"the result of {tag} <- {payload}")
            result = [pl for t, pl in sub.json() if t.endswith("/set/result")][-1]
            topic = [t for t, *_ in sub.take() if t.endswith("/set/result")][-1]
            assert topic == f"plcrtu/line1/1/{tag}/set/result"
            if writes:
                assert result["ok"] is ok, (tag, payload, result)
                assert says in (result["value"] if ok else result["error"]), (tag, payload, result)
                assert read_one(tool, tcp_sim, element) == after, (tag, payload)
            else:
                assert result["ok"] is False and "--mqtt-writes" in result["error"], result
                assert read_one(tool, tcp_sim, element) == 0
            if retained:  # the broker forgets it again; the poller takes the empty message for no command
                pub.publish(f"plcrtu/line1/1/{tag}/set", b"", qos=1, retain=True).wait_for_publish()
        # A written value shows in the next scan's message.
        if writes:
            sub.wait(lambda m: any(b'"value":22.5' in x[1] for x in m), timeout=5, what="the written value")
        p.end()
    finally:
        p.close()
        pub.loop_stop()
        sub.close()


def run_briefly(tool, args, tmp_path, name, seconds=1.5):
    p = Poller(tool, args, tmp_path, name)
    try:
        time.sleep(seconds)
        return p.end()
    finally:
        p.close()


@pytest.mark.parametrize("host,ca,client,works,says", [
    ("localhost", "ca", False, True, "connected"),
    ("127.0.0.1", "ca", False, False, "certificate verify failed"),   # the name is not in the certificate
    ("localhost", "otherca", False, False, "certificate verify failed"),
    ("localhost", "ca", True, True, "connected"),
])
def test_tls_checks_the_broker_against_the_ca_and_the_host_name(tool, tcp_sim, tmp_path, certs, host, ca, client,
                                                                works, says):
    from conftest import Broker
    b = Broker(str(tmp_path / "broker"), tls=dict(certs, require_certificate=client))
    try:
        sub = Subscriber(b.port, ["plcrtu/line1/1/#"], client_id="sub-tls")
        args = tcp_sim + ["--json", "poll", "N0", "--interval", "100", "--mqtt", f"mqtts://{host}:{b.tlsport}",
                          "--mqtt-ca", certs[ca], "--mqtt-buffer", str(tmp_path / "buffer"),
                          "--mqtt-reconnect-max", "1"]
        if client:
            args += ["--mqtt-cert", certs["clientcert"], "--mqtt-key", certs["clientkey"]]
        err = run_briefly(tool, args, tmp_path, "tls")
        assert says in err, err
        time.sleep(0.3)
        assert bool(sub.take()) == works, err
        sub.close()
    finally:
        b.stop()


def test_a_client_certificate_the_broker_requires_is_not_optional(tool, tcp_sim, tmp_path, certs):
    from conftest import Broker
    b = Broker(str(tmp_path / "broker"), tls=dict(certs, require_certificate=True))
    try:
        err = run_briefly(tool, tcp_sim + ["--json", "poll", "N0", "--mqtt", f"mqtts://localhost:{b.tlsport}",
                                           "--mqtt-ca", certs["ca"], "--mqtt-buffer", str(tmp_path / "buffer"),
                                           "--mqtt-reconnect-max", "1"], tmp_path, "nocert")
        assert "connected to" not in err and "cannot connect" in err, err
    finally:
        b.stop()


def test_the_password_comes_from_a_file_or_the_environment_and_is_never_shown(tool, tcp_sim, tmp_path):
    from conftest import Broker, password_file
    folder = str(tmp_path / "broker")
    os.makedirs(folder)
    secret = "s3cret-Pa55"
    b = Broker(folder, passwords=password_file(folder, "plc", secret),
               acl="user plc\ntopic readwrite plcrtu/#\n")
    try:
        pw = tmp_path / "pw"
        pw.write_text(secret + "\n")
        base = tcp_sim + ["--json", "poll", "N0", "--mqtt", b.url, "--mqtt-buffer", str(tmp_path / "buffer"),
                          "--mqtt-reconnect-max", "1", "--mqtt-user", "plc"]
        err = run_briefly(tool, base + ["--mqtt-password-file", str(pw)], tmp_path, "file")
        assert "connected to" in err, err
        env = dict(os.environ, PLCRTU_TEST_PW=secret)
        proc = subprocess.Popen(tool.prefix + base + ["--mqtt-password-env", "PLCRTU_TEST_PW"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
        time.sleep(1.5)
        proc.send_signal(signal.SIGTERM)
        _, err_env = proc.communicate(timeout=20)
        assert "connected to" in err_env, err_env
        pw.write_text("wrong\n")
        err_bad = run_briefly(tool, base + ["--mqtt-password-file", str(pw)], tmp_path, "bad")
        assert "Not authorized" in err_bad or "not authorized" in err_bad.lower(), err_bad
        for e in (err, err_env, err_bad):
            assert secret not in e
        # No password on the command line at all.
        rc, _, usage = tool.run(["poll", "N0", "--mqtt", b.url, "--mqtt-password", secret])
        assert rc != 0 and "--mqtt-password" in usage
    finally:
        b.stop()


def test_a_topic_the_acl_refuses_is_named_and_counted_and_the_rest_goes_on(tool, tcp_sim, tmp_path):
    from conftest import Broker
    b = Broker(str(tmp_path / "broker"),
               acl="topic readwrite plcrtu/line1/status\ntopic readwrite plcrtu/line1/1/allowed\n"
                   "topic read plcrtu/#\n")
    try:
        tags = tmp_path / "tags.csv"
        tags.write_text("name,element\nallowed,N0\ndenied,N1\n")
        sub = Subscriber(b.port, ["plcrtu/#"], client_id="sub-acl")
        p = Poller(tool, poll_args(tcp_sim, b, tmp_path, "--tags", str(tags), "--interval", "100"), tmp_path)
        try:
            time.sleep(2)
            err = p.end()
        finally:
            p.close()
        s = mqtt_stats(err)
        assert "the broker refused 'plcrtu/line1/1/denied'" in err and "authorized" in err, err
        assert err.count("the broker refused") == 1  # said once, counted every time
        topics = {t for t, *_ in sub.take()}
        sub.close()
        assert "plcrtu/line1/1/allowed" in topics and "plcrtu/line1/1/denied" not in topics
        assert s["refused"] >= 10 and s["delivered"] >= 10 and s["made"] == s["refused"] + s["delivered"]
    finally:
        b.stop()


def test_pollers_on_a_site_broker_bridged_to_a_central_one_lose_nothing_when_the_bridge_is_down_10_s(
        tool, tcp_sim, tmp_path, schema):
    from conftest import Broker
    central = Broker(str(tmp_path / "central"))
    # The site broker forwards plcrtu/# to the central one over a bridge
    # with a session of its own (cleansession false), so that what it took
    # while the link was down is queued there and sent when it is back.
    site = Broker(str(tmp_path / "site"), extra=(
        "connection site-to-central\n"
        f"address 127.0.0.1:{central.port}\n"
        "topic plcrtu/# out 1\n"
        "cleansession false\n"
        "remote_clientid site1-bridge\n"
        "restart_timeout 1 2\n"
        "bridge_protocol_version mqttv311\n"))
    pollers = []
    try:
        sub = Subscriber(central.port, ["plcrtu/#"], client_id="sub-central")
        # Two pollers, two lines, on the one site broker.
        for line in ("line1", "line2"):
            args = tcp_sim + ["--json", "poll", "N0", "10", "--interval", "100", "--mqtt", site.url,
                              "--line-name", line, "--mqtt-buffer", str(tmp_path / f"buffer-{line}"),
                              "--mqtt-reconnect-max", "1"]
            pollers.append(Poller(tool, args, tmp_path, line))
        sub.wait(lambda m: len(m) >= 100, timeout=15, what="the first messages through the bridge")
        central.stop()
        down = time.time()
        time.sleep(10)
        central.start()
        up = time.time()
        wait_live(sub)
        time.sleep(1)
        errs = [p.end() for p in pollers]
    finally:
        for p in pollers:
            p.close()
    try:
        for line, err in zip(("line1", "line2"), errs):
            # Each connection's journal lines name its line.
            assert f"plcrtu: mqtt: {line}: connected to 127.0.0.1:{site.port}\n" in err, err
            other = "line2" if line == "line1" else "line1"
            assert f"{other}:" not in err, err
            s = mqtt_stats(err)
            assert s["dropped"] == 0 and s["refused"] == 0
            sub.wait(lambda m: len(set(seqs(sub.json(f"plcrtu/{line}/1/")))) >= s["made"], timeout=30,
                     what=f"all {s['made']} messages of {line}")
            got = sub.json(f"plcrtu/{line}/1/")
            dups = check_complete(got, s["made"])
            for _, pl in got:
                assert not list(schema.iter_errors(pl))
            # What the site broker held while the link was down came through.
            assert len([pl for _, pl in got if down + 0.5 < ts_of(pl) < up - 0.5]) >= 10 * 80
            print(f"{line}: sent {s['made']}, received {len(seqs(got))} at the central broker ({dups} duplicates)")
        sub.close()
    finally:
        site.stop()
        central.stop()


BROKER_MISTAKES = [
    (["--mqtt-ca", "ca.pem"], "--mqtt-ca, --mqtt-cert and --mqtt-key are for mqtts://"),
    (["--mqtt-password-env", "PLCRTU_TEST_PW"], "a password needs --mqtt-user"),
    (["--mqtt-user", "u", "--mqtt-password-env", "PLCRTU_TEST_PW", "--mqtt-password-file", "pw"],
     "--mqtt-password-file or --mqtt-password-env, not both"),
    (["--mqtt-user", "u", "--mqtt-password-file", "/nonexistent/pw"], "--mqtt-password-file: "),
]


@pytest.mark.parametrize("north", [[], ["--sparkplug", "plant/line1"]], ids=["json", "sparkplug"])
@pytest.mark.parametrize("more,message", BROKER_MISTAKES, ids=[m[1][:24] for m in BROKER_MISTAKES])
def test_the_broker_options_are_checked_alike_for_both_norths(tool, tcp_sim, north, more, message):
    # The port is never reached: the mistake stops the poll first.
    rc, _, err = tool.run(tcp_sim + ["poll", "N0", "--count", "1", "--mqtt", "mqtt://127.0.0.1:1"] + north + more)
    assert rc == 2 and message in err, (rc, err)


# Packets no broker may send, each where it does harm: in place of the
# CONNACK, of the first PUBACK ({id}: the publish's packet id), or right
# after the CONNACK. The library asserts on the first three (an MQTT 5
# property id that does not exist) and would allocate the last one's 256 MB.
MALFORMED = [
    ("connack", b"\x20\x04\x00\x00\x01\x7f", "malformed CONNACK packet: property 0x7f does not exist"),
    ("puback", b"\x40\x05{id}\x00\x01\x7f", "malformed PUBACK packet: property 0x7f does not exist"),
    ("after_connack", b"\xe0\x03\x00\x01\x7f", "malformed DISCONNECT packet: property 0x7f does not exist"),
    ("after_connack", b"\x40\xff\xff\xff\xff\x01", "PUBACK packet whose remaining length is malformed"),
    ("connack", b"\x20\x04\x00\x00\x01\x21", "malformed CONNACK packet: a property's value is cut short"),
    ("connack", b"\x20\x03\x00\x00\x05", "malformed CONNACK packet: its properties (5 bytes) run past the packet"),
    ("after_connack", b"\x90\x05\x00\x01\x02\x26\x00", "malformed SUBACK packet: a property's value is cut short"),
    ("after_connack", b"\x00\x00", "reserved (0) packet (first byte 0x00), which a broker never sends"),
    ("after_connack", b"\x10\x00", "CONNECT packet (first byte 0x10), which a broker never sends"),
    ("after_connack", b"\x36\x00", "PUBLISH packet with flags it may not have"),
    ("after_connack", b"\x30\xff\xff\xff\x7f", "PUBLISH packet of 268435455 bytes, more than the 1048576"),
]


def fake_broker(scripts, tls=None):
    from fakebroker import FakeBroker
    return FakeBroker(scripts, tls)


@pytest.mark.parametrize("where,data,says", MALFORMED, ids=[f"{w}-{d[:6].hex()}" for w, d, _ in MALFORMED])
def test_a_malformed_packet_from_the_broker_drops_that_connection_says_why_and_loses_nothing(
        tool, tcp_sim, tmp_path, where, data, says):
    from fakebroker import GOOD, Script
    fake = fake_broker([Script(**{where: data}), GOOD])
    p = Poller(tool, poll_args(tcp_sim, fake, tmp_path, "N0", "4", "--interval", "50"), tmp_path)
    try:
        deadline = time.time() + 20
        while time.time() < deadline and not (fake.connections >= 2 and len(fake.acked) >= 40):
            assert p.proc.poll() is None, p.log.read_text()
            time.sleep(0.1)
        assert p.proc.poll() is None, p.log.read_text()
        err = p.end()
    finally:
        p.close()
        fake.stop()
    assert says in err, err
    assert fake.connections >= 2 and len(fake.acked) >= 40, err
    got = [(t, json.loads(m)) for t, m in fake.acked if m.startswith(b"{")]
    check_complete(got, max(seqs(got)))


def test_over_tls_too_a_malformed_packet_drops_the_connection_and_nothing_is_lost(tool, tcp_sim, tmp_path, certs):
    from fakebroker import GOOD, Script
    fake = fake_broker([Script(puback=b"\x40\x05{id}\x00\x01\x7f"), GOOD], tls=(certs["cert"], certs["key"]))
    p = Poller(tool, poll_args(tcp_sim, fake, tmp_path, "N0", "4", "--interval", "50") + ["--mqtt-ca", certs["ca"]],
               tmp_path)
    try:
        deadline = time.time() + 20
        while time.time() < deadline and not (fake.connections >= 2 and len(fake.acked) >= 40):
            assert p.proc.poll() is None, p.log.read_text()
            time.sleep(0.1)
        err = p.end()
    finally:
        p.close()
        fake.stop()
    assert "malformed PUBACK packet: property 0x7f does not exist" in err, err
    got = [(t, json.loads(m)) for t, m in fake.acked if m.startswith(b"{")]
    assert len(got) >= 40, err
    check_complete(got, max(seqs(got)))


def test_the_sparkplug_node_survives_a_malformed_connack_and_connects_again(tool, tcp_sim, tmp_path):
    from fakebroker import GOOD, Script
    fake = fake_broker([Script(connack=b"\x20\x04\x00\x00\x01\x7f"), GOOD])
    p = Poller(tool, tcp_sim + ["poll", "N0", "4", "--interval", "50", "--mqtt", fake.url, "--mqtt-reconnect-max", "1",
                                "--sparkplug", "plant/line1"], tmp_path)
    try:
        deadline = time.time() + 20
        while time.time() < deadline and not any("NBIRTH" in t for t, *_ in fake.received):
            assert p.proc.poll() is None, p.log.read_text()
            time.sleep(0.1)
        assert p.proc.poll() is None, p.log.read_text()
        err = p.end()
    finally:
        p.close()
        fake.stop()
    assert fake.connections >= 2 and any("NBIRTH" in t for t, *_ in fake.received), err


# A CONNACK's limits that the poller's messages are past: the library will
# not send them, so the broker neither saw nor refused them.
LIMITS = [
    (b"\x24\x00", "the broker takes QoS 0 at most (its Maximum QoS), this message QoS 1"),
    (b"\x27\x00\x00\x00\x40", "past the broker's Maximum Packet Size of 64 bytes"),
]


@pytest.mark.parametrize("properties,says", LIMITS, ids=["maximum-qos-0", "maximum-packet-size-64"])
def test_messages_past_the_brokers_limits_are_kept_said_once_and_sent_on_a_connection_that_takes_them(
        tool, tcp_sim, tmp_path, properties, says):
    from fakebroker import GOOD, Script
    fake = fake_broker([Script(properties=properties, close_after=2), GOOD])
    p = Poller(tool, poll_args(tcp_sim, fake, tmp_path, "N0", "4", "--interval", "50"), tmp_path)
    try:
        deadline = time.time() + 20
        while time.time() < deadline and not (fake.connections >= 2 and len(fake.acked) >= 200):
            time.sleep(0.1)
        err = p.end()
    finally:
        p.close()
        fake.stop()
    assert err.count(says) == 1, err
    s = mqtt_stats(err)
    held = re.search(r"(\d+) kept back by the broker's limits", err)
    assert held and int(held[1]) >= 40 and s["refused"] == 0, err
    # Nothing of the first connection's reached the broker; all of it the second's.
    tags = [(t, json.loads(m)) for t, m, _ in fake.received if m.startswith(b"{")]
    got = [(t, json.loads(m)) for t, m in fake.acked if m.startswith(b"{")]
    assert len(tags) == len(got)
    check_complete(got, max(seqs(got)))


def test_the_buffer_file_is_never_read_or_written_on_the_mqtt_network_thread(tool, tcp_sim, broker, tmp_path):
    # The network thread's hooks must not block: a replay after a connect
    # reads the file back and deletes the delivered rows, and none of that
    # may run on the thread that connects to the broker. 2500 messages are
    # buffered with no broker, then replayed under strace.
    if not shutil.which("strace"):
        pytest.skip("strace is not installed (Debian package strace)")
    from mqttbroker import free_port

    class Nowhere:
        url = f"mqtt://127.0.0.1:{free_port()}"
    rc, _, err = tool.run(poll_args(tcp_sim, Nowhere, tmp_path, "N0", "125", "--count", "20", "--interval", "0"))
    assert rc == 0 and "2500 messages made" in err, err
    sub = Subscriber(broker.port, ["plcrtu/line1/1/#"], client_id="sub-network-thread")
    trace = tmp_path / "trace"
    proc = subprocess.Popen(["strace", "-f", "-qq", "-y", "-e", "trace=connect,pread64,pwrite64", "-o", str(trace)]
                            + tool.prefix + poll_args(tcp_sim, broker, tmp_path, "N0", "1", "--interval", "1000"),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        sub.wait(lambda m: 2500 in seqs(sub.json("plcrtu/line1/1/")), timeout=60, what="the replay")
        time.sleep(0.5)
        children = open(f"/proc/{proc.pid}/task/{proc.pid}/children").read().split()
        os.kill(int(children[0]), signal.SIGTERM)
        proc.wait(20)
    finally:
        stop(proc)
        sub.close()
    lines = trace.read_text().splitlines()
    network = {ln.split()[0] for ln in lines if "connect(" in ln and f"htons({broker.port})" in ln}
    assert len(network) == 1, lines[:20]
    io = [ln for ln in lines if ("pread64(" in ln or "pwrite64(" in ln) and "/mqtt-" in ln]
    assert io, "no buffer file I/O traced"
    on_network = [ln for ln in io if ln.split()[0] in network]
    assert not on_network, on_network[:5]
