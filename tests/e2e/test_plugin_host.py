"""Each client's real plug-ins run in a host process of its own: a plug-in that crashes, aborts,
hangs or puts out NaN costs only its slot, while the bridge and a second client streaming
meanwhile see nothing; host processes end with their sessions and with the bridge. The failing
plug-ins are fixtures (tests/fixtures/vst3/misbehaving_fixtures.cpp); the meters are checked
with a real zam plug-in."""

import os
import re
import struct
import threading
import time

import pytest

from conftest import audio_frame, install_bundle

pytestmark = pytest.mark.linux_only

BLOCK = audio_frame(512, 2, [0.25] * 1024)


def chain(*names):
    return {"type": "load_chain", "chain": "hosted",
            "plugins": [{"id": "zcp2", "name": name} for name in names]}


def samples(reply):
    frames, channels = struct.unpack("<II", reply[:8])
    return struct.unpack(f"<{frames * channels}f", reply[8:])


def children(pid):
    """Process ids of the children of `pid` (from every thread's list)."""
    found = set()
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as listed:
                found.update(int(p) for p in listed.read().split())
        except FileNotFoundError:  # a thread that ended meanwhile
            pass
    return found


@pytest.fixture
def hosted_bridge(start_bridge, clean_env, tmp_folder, fixture_modules):
    folder = tmp_folder / "vst3"
    install_bundle(fixture_modules, folder, "Misbehaving.vst3", "fx_misbehaving")
    clean_env["VST3_PATH"] = str(folder)
    return start_bridge(env=clean_env, block_limit_ms=1000)


def client(connect, port, name):
    c = connect(port)
    assert c.request({"type": "hello", "client": name})["type"] == "hello_ok"
    return c


@pytest.mark.parametrize("plugin, cause, first", [
    ("FixSegfault", "crashed (signal 11)", 0.25),
    ("FixAbort", "crashed (signal 6)", 0.25),
    ("FixHang", "did not finish a block within 1 s", 0.25),
    ("FixNaN", "put out samples that are not numbers in 3 blocks in a row", 0.0),
])
def test_a_failing_plugin_costs_only_its_slot_and_no_other_client_notices(
        hosted_bridge, connect, plugin, cause, first):
    b = hosted_bridge
    a = client(connect, b.port, "Studio A")
    assert [s["status"] for s in a.request(chain("FixDouble"))["slots"]] == ["vst"]
    victim = client(connect, b.port, "Kitchen tablet")
    loaded = victim.request(chain("FixDouble", plugin))
    assert [s["status"] for s in loaded["slots"]] == ["vst", "vst"]

    # A streams through its own host the whole time, every block doubled.
    done, problems, streamed = threading.Event(), [], [0]

    def stream():
        try:
            while not done.is_set():
                a.send(BLOCK)
                got = samples(a.recv())
                if any(x != 0.5 for x in got):
                    problems.append(got[:4])
                streamed[0] += 1
        except Exception as e:  # reported below
            problems.append(repr(e))

    streamer = threading.Thread(target=stream)
    streamer.start()
    try:
        # Every block is answered: the one in flight unprocessed (NaN made 0), then while the
        # new host starts, then processed by the rest of the chain.
        victim.send(BLOCK)
        assert set(samples(victim.recv())) == {first}
        for _ in range(2):  # the NaN takes three blocks in a row
            victim.send(BLOCK)
            victim.recv()
        line = f"Plug-in {plugin} (client Kitchen tablet) {cause}; its slot now passes audio through"
        b.wait_for_line(re.escape(line), stderr=True, timeout=60)
        for _ in range(1000):
            victim.send(BLOCK)
            if set(samples(victim.recv())) == {0.5}:
                break
        else:
            pytest.fail("the rest of the chain never processed again")
        status = victim.request({"type": "status"})
        assert [s["status"] for s in status["slots"]] == ["vst", "error"]
    finally:
        done.set()
        streamer.join(60)
    assert problems == [] and streamed[0] > 0
    assert b.proc.poll() is None


def test_a_plugin_that_crashes_while_loading_gets_its_built_in(hosted_bridge, connect):
    b = hosted_bridge
    c = client(connect, b.port, "Tab")
    loaded = c.request(chain("FixDouble", "FixLoadCrash"))
    assert [s["status"] for s in loaded["slots"]] == ["vst", "builtin"]
    b.wait_for_line(r"Plug-in FixLoadCrash \(client Tab\) crashed \(signal 11\) while loading; "
                    r"the built-in stand-in takes its slot", stderr=True)
    c.send(BLOCK)
    assert len(c.recv()) == len(BLOCK)


def test_hosts_end_with_their_sessions_chains_and_the_bridge(hosted_bridge, connect):
    b = hosted_bridge
    descriptors = len(os.listdir(f"/proc/{b.proc.pid}/fd"))
    first, second = client(connect, b.port, "One"), client(connect, b.port, "Two")
    for c in (first, second):
        c.request(chain("FixDouble"))
        c.send(BLOCK)
        assert set(samples(c.recv())) == {0.5}
    hosts = children(b.proc.pid)
    assert len(hosts) == 2
    # A chain of built-ins only runs in the bridge: that client's host ends.
    assert first.request({"type": "load_chain", "plugins": [{"id": "zcp2"}]})["type"] == \
        "chain_loaded"
    second.close()  # and a session that ends takes its host along
    deadline = time.monotonic() + 30
    while children(b.proc.pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert children(b.proc.pid) == set()
    assert len(os.listdir(f"/proc/{b.proc.pid}/fd")) <= descriptors + 2  # the two clients
    # Ctrl+C with a host running: the bridge ends it and exits 0, leaving no process behind.
    third = client(connect, b.port, "Three")
    third.request(chain("FixDouble"))
    (host,) = children(b.proc.pid)
    assert b.stop() == 0
    assert not os.path.exists(f"/proc/{host}")


@pytest.mark.skipif(not os.path.exists("/usr/lib/vst3/ZamCompX2.vst3"),
                    reason="zam-plugins is not installed")
def test_meters_of_a_real_plugin_reach_get_params(start_bridge, connect, clean_env):
    clean_env["VST3_PATH"] = "/usr/lib/vst3"
    b = start_bridge(env=clean_env)
    c = client(connect, b.port, "Tab")
    loaded = c.request({"type": "load_chain", "plugins": [
        {"id": "zcp2", "name": "ZamCompX2", "params": {"Threshold": -40, "Ratio": 10}}]})
    assert loaded["slots"][0]["status"] == "vst"
    loud = audio_frame(512, 2, [0.5 * (1 if (i // 24) % 2 else -1) for i in range(1024)])
    for _ in range(200):
        c.send(loud)
        c.recv()
    params = {p["key"]: p for p in c.request({"type": "get_params", "slot": 0})["params"]}
    assert params["Gain Reduction"]["read_only"] is True
    assert params["Gain Reduction"]["value"] > 10  # dB: a square wave at -6 dBFS, 34 dB over


@pytest.mark.skipif(not os.path.exists("/usr/lib/vst3/ZamVerb.vst3"),
                    reason="zam-plugins is not installed")
def test_what_plugins_print_goes_to_the_log_and_the_console_names_them_once(
        start_bridge, connect, clean_env):
    clean_env["VST3_PATH"] = "/usr/lib/vst3"
    b = start_bridge(env=clean_env)
    c = client(connect, b.port, "Tab")
    for _ in range(2):
        loaded = c.request({"type": "load_chain", "plugins": [{"id": "zcp2", "name": "ZamVerb"}]})
        assert loaded["slots"][0]["status"] == "vst"
    log = b.data_dir / "plugins.log"
    b.wait_for_line(re.escape(f"Plug-in ZamVerb prints to {log} (the plug-ins' log)"), stderr=True)
    assert b.stop() == 0
    assert "samplerate mismatch" in log.read_text(errors="replace")
    assert "samplerate mismatch" not in b.stderr + "".join(b.console)
    assert b.stderr.count("prints to") == 1
