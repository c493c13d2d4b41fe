"""The tool's lines against peers that are not what the line expects: a
Modbus TCP server on an RTU-over-TCP line, and a serial device that another
plcrtu process already holds."""
import pytest

from tooltest import free_port, stop, wait_line, wait_port


@pytest.fixture
def serve_sim(tool):
    port = free_port()
    proc = tool.start(["serve", "--sim", "--modbus-tcp", f"127.0.0.1:{port}"])
    try:
        wait_port(port, proc=proc)
        yield port
    finally:
        stop(proc)


def test_a_modbus_tcp_server_on_an_rtu_line_is_named(tool, serve_sim):
    rc, out, err = tool.run(["read", "--tcp", f"127.0.0.1:{serve_sim}", "--retries", "1", "N0", "2"])
    assert rc == 1, (rc, out, err)
    assert "this peer speaks Modbus TCP: did you mean --modbus-tcp?" in err, err
    # The same peer as it is meant to be spoken to.
    rc, out, err = tool.run(["read", "--modbus-tcp", f"127.0.0.1:{serve_sim}", "N0", "2"])
    assert rc == 0, err


def test_a_second_opener_is_told_and_the_first_goes_on(tool, tmp_path):
    if tool.windows:
        pytest.skip("a pty is POSIX")
    device = str(tmp_path / "tty")
    sim = tool.start(["sim", "--pty", "--link", device])
    holder = None
    try:
        wait_line(sim, "sim --pty")
        port = free_port()
        holder = tool.start(["serve", "--serial", device, "--modbus-tcp", f"127.0.0.1:{port}"])
        wait_port(port, proc=holder)
        rc, out, err = tool.run(["read", "--serial", device, "N0", "1"])
        assert rc == 2, (rc, out, err)
        assert f"{device} is in use by process {holder.pid}" in err, err
        # The holder's line was not touched: it still reads through.
        rc, out, err = tool.run(["write", "--modbus-tcp", f"127.0.0.1:{port}", "N0", "77", "then",
                                 "read", "N0", "1"])
        assert rc == 0, err
        assert "77" in out
    finally:
        stop(holder)
        stop(sim)
