"""The Home Assistant and Telegraf recipes of docs/polling.md against real
messages of `poll --mqtt`, as far as this machine can take them: neither
program is to be had here. Home Assistant's templates are rendered by Jinja2
(which Home Assistant renders them with) with value_json bound to the parsed
payload; Telegraf's configuration is parsed as TOML, and its topics, topic
parsing and json_v2 paths are checked against the messages."""
import json
import re
import subprocess

import pytest

from conftest import Subscriber
from tooltest import stop

# Station 1 answers until the gate shuts: good, then bad, then (in backoff)
# stale; far's station 3 is not there at all: bad.
TAGS = ("name,station,element,type,scale,unit\n"
        "boiler_temp,1,N200,s16,0.1,degC\n"
        "recipe,1,N4,str:8,,\n"
        "pump,1,Y5,bool,,\n"
        "far,3,N0,u16,,\n")


@pytest.fixture(scope="module")
def captured(tool, tmp_path_factory, request):
    """Every message of a short run of line boiler2, the status topic's
    retained online and its offline after a clean exit included."""
    from conftest import Broker, Gate
    tmp = tmp_path_factory.mktemp("capture")
    b = Broker(str(tmp / "broker"))
    sim = tool.start(["--stations", "1,2", "sim", "--tcp", "127.0.0.1:0"])
    try:
        from tooltest import wait_line
        port = int(wait_line(sim, "plcrtu sim").rsplit(":", 1)[1].split()[0])
        simargs = ["--tcp", f"127.0.0.1:{port}"]
        gate = Gate(port)
        rc, _, err = tool.run(simargs + ["write", "N200", "--type", "s16", "--scale", "0.1", "21.5", "then",
                                         "write", "N4", "--type", "str", "BOILER2", "then", "set", "Y5", "on"])
        assert rc == 0, err
        (tmp / "tags.csv").write_text(TAGS)
        sub = Subscriber(b.port, ["plcrtu/#"], client_id="sub-recipes")
        args = ["--tcp", f"127.0.0.1:{gate.port}", "--timeout", "100", "--retries", "1", "--json", "poll", "--tags", str(tmp / "tags.csv"),
                          "--interval", "200", "--backoff-after", "2", "--backoff", "1000", "--line-name", "boiler2",
                          "--mqtt", b.url, "--mqtt-buffer", str(tmp / "buffer")]
        with open(tmp / "poller.err", "w") as err:
            p = subprocess.Popen(tool.prefix + args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        try:
            sub.wait(lambda m: len(m) >= 30, what="good values")
            gate.shut.set()
            sub.wait(lambda m: any(b'"stale"' in x[1] and x[0].endswith("/boiler_temp") for x in m), what="stale")
            p.terminate()
            assert p.wait(20) == 0, (tmp / "poller.err").read_text()
        finally:
            stop(p)
            gate.close()
        sub.wait(lambda m: m and m[-1][0] == "plcrtu/boiler2/status" and m[-1][1] == b"offline", timeout=10,
                 what="offline")
        messages = sub.take()
        sub.close()
        return [(t, payload.decode()) for t, payload, *_ in messages]
    finally:
        stop(sim)
        b.stop()


def values(captured):
    """(topic, parsed payload) of the value messages."""
    return [(t, json.loads(p)) for t, p in captured if t.count("/") == 3 and not t.endswith("/status/dropped")]


def matches(pattern, topic):
    """MQTT topic filter matching, written out here."""
    p, t = pattern.split("/"), topic.split("/")
    for i, level in enumerate(p):
        if level == "#":
            return True
        if i >= len(t) or (level != "+" and level != t[i]):
            return False
    return len(p) == len(t)


def test_the_home_assistant_sensor_templates_render_the_good_values_and_unknown_for_the_rest(recipes, captured):
    yaml = pytest.importorskip("yaml")
    sandbox = pytest.importorskip("jinja2.sandbox")
    config = yaml.safe_load(recipes["homeassistant"])
    sensor = config["mqtt"]["sensor"][0]
    # Home Assistant renders with a sandboxed Jinja2 environment; value is
    # the payload as text and value_json the payload parsed.
    env = sandbox.ImmutableSandboxedEnvironment()
    state = env.from_string(sensor["value_template"])
    attributes = env.from_string(sensor["json_attributes_template"])

    got = values(captured)
    topics = {t for t, _ in got}
    assert sensor["state_topic"] in topics and sensor["json_attributes_topic"] == sensor["state_topic"], topics
    mine = [p for t, p in got if t == sensor["state_topic"]]
    assert [p["quality"] for p in mine[:5]] == ["good"] * 5
    assert "stale" in {p["quality"] for p in mine}
    assert all(p["value"] == 21.5 for p in mine if p["quality"] != "bad"), mine
    # The template does not look at the topic: the failing tag's messages
    # show what it makes of bad and stale ones.
    seen = set()
    for t, raw in captured:
        if t.count("/") != 3 or t.endswith("/status/dropped"):
            continue
        p = json.loads(raw)
        text = state.render(value=raw, value_json=p)
        seen.add(p["quality"])
        if p["quality"] == "good":
            assert text == str(p["value"]), (t, p, text)
        else:
            assert text == "None", (t, p, text)  # which Home Assistant takes for unknown
        attrs = json.loads(attributes.render(value=raw, value_json=p))
        assert attrs == {"quality": p["quality"], "ts": p["ts"]}, (t, p, attrs)
    # On the sensor's own topic: 21.5 while good, unknown after.
    states = [state.render(value=raw, value_json=json.loads(raw)) for t, raw in captured if t == sensor["state_topic"]]
    assert states[:5] == ["21.5"] * 5 and states[-1] == "None" and set(states) == {"21.5", "None"}, states
    assert seen == {"good", "bad", "stale"}, seen

    # Availability: the status topic's payloads are the recipe's.
    status = [p for t, p in captured if t == sensor["availability_topic"]]
    assert status[0] == sensor["payload_available"] and status[-1] == sensor["payload_not_available"], status


def test_the_telegraf_mqtt_consumer_configuration_parses_and_its_paths_are_in_the_messages(recipes, captured):
    import tomllib
    config = tomllib.loads(recipes["telegraf"])
    (consumer,) = config["inputs"]["mqtt_consumer"]
    assert consumer["data_format"] == "json_v2" and consumer["qos"] in (0, 1, 2)
    got = values(captured)
    assert got
    for t, _ in got:
        assert any(matches(f, t) for f in consumer["topics"]), t
    # topic_parsing: one name a level, "_" for a level left out.
    (parsing,) = consumer["topic_parsing"]
    names = parsing["tags"].split("/")
    for t, _ in got:
        assert matches(parsing["topic"], t)
        levels = t.split("/")
        assert len(names) == len(levels), (names, t)
        tags = {n: v for n, v in zip(names, levels) if n != "_"}
        assert tags["line"] == "boiler2" and tags["station"] in ("1", "3"), tags
        assert tags["tag"] in {row.split(",")[0] for row in TAGS.splitlines()[1:]}, tags
    (parser,) = consumer["json_v2"]
    fields = {f["path"]: f.get("type") for f in parser["field"]}
    tagpaths = [x["path"] for x in parser["tag"]]
    # Every path is a top-level key of every message (a bad value's null
    # stands for no field); typed fields hold that type.
    for t, p in got:
        assert parser["timestamp_path"] in p and p["ts"].endswith("Z"), p
        for path in list(fields) + tagpaths:
            assert path in p, (path, p)
        for path, kind in fields.items():
            if kind == "int":
                assert isinstance(p[path], int) and not isinstance(p[path], bool), (path, p)
        for path in tagpaths:
            assert isinstance(p[path], str), (path, p)
    assert {p["quality"] for _, p in got} == {"good", "bad", "stale"}
    assert {type(p["value"]).__name__ for _, p in got} >= {"float", "str", "bool", "NoneType"}
    # Go's RFC 3339 layout as the recipe gives it; the messages' times are
    # RFC 3339 with milliseconds, which Go takes when parsing.
    assert parser["timestamp_format"] == "2006-01-02T15:04:05Z07:00"
    for _, p in got:
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", p["ts"]), p
