"""The [mqtt] table of a configuration file: the same north as poll's
--mqtt options, with the line polled as {line} in the topics, and the
command line over the file; against mosquitto started by the test.

  /usr/bin/python3 -m pytest test_config_north.py --tool ../../build/native/bin/plcrtu
"""
from conftest import Subscriber

TAGS = "name,station,element,type\nspeed,1,d100,u16\ncount,1,d102,u32\n"


def write_config(tmp_path, broker, extra=""):
    (tmp_path / "tags.csv").write_text(TAGS)
    path = tmp_path / "plant.toml"
    path.write_text(f'''
[[line]]
name = "press-hall"
sim = true
tags = "tags.csv"

[poll]
interval_ms = 50

[mqtt]
url = "{broker.url}"
qos = 1
buffer = "buffer"
reconnect_max = 1
{extra}''')
    return path


def topics(sub):
    return {t for t, *_ in sub.take()}


def test_the_file_s_mqtt_table_is_poll_s_north(tool, broker, tmp_path):
    path = write_config(tmp_path, broker)
    sub = Subscriber(broker.port, ["#"], client_id="plcrtu-config-sub")
    try:
        rc, out, err = tool.run(["--config", str(path), "--json", "poll", "--count", "3"], timeout=60)
        assert rc == 0, err
        want = {"plcrtu/press-hall/1/speed", "plcrtu/press-hall/1/count"}
        sub.wait(lambda m: want <= {t for t, *_ in m}, what=f"the tags on {sorted(want)}")
        assert (tmp_path / "buffer").is_dir(), "the buffer folder is not where the file says, beside it"

        # The command line over the file: another topic template.
        rc, out, err = tool.run(["--config", str(path), "--json", "poll", "--count", "2",
                                 "--mqtt-topic", "plant/{line}/{tag}"], timeout=60)
        assert rc == 0, err
        sub.wait(lambda m: "plant/press-hall/speed" in {t for t, *_ in m}, what="the command line's topic")
    finally:
        sub.close()


def test_a_north_option_the_poller_refuses_names_it(tool, broker, tmp_path):
    path = write_config(tmp_path, broker, 'topic = "plcrtu/#/{tag}"\n')
    rc, out, err = tool.run(["--config", str(path), "poll", "--count", "1"], timeout=60)
    assert rc == 2 and "--mqtt-topic" in err, err
