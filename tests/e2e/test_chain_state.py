"""A chain's whole state through the real program: get_chain answers a load_chain body that
rebuilds the chain as it is now, and the null test: a signal rendered through a chain, and
through that chain rebuilt from get_chain on another bridge, comes out the same bit for bit,
after parameter changes and a self-test's levelling. Both renders start from a reset chain
(set_mode), so that only what get_chain carries can make them differ."""

import base64
import math
import os
import struct

import pytest

from conftest import audio_frame, install_bundle

BLOCKS = 120  # of 512 frames: 1.3 s at 48 kHz


def signal_block(index, rate):
    """Block `index` of a test signal: a voice-like tone swelling and fading (with pauses the
    gate closes on) on the left, with a sibilant band on the right, peaks near full scale."""
    left, right = [], []
    for i in range(512):
        t = (index * 512 + i) / rate
        swell = max(0.0, math.sin(2 * math.pi * 0.9 * t)) ** 2
        left.append(0.9 * swell * math.sin(2 * math.pi * 180 * t)
                    + 0.1 * swell * math.sin(2 * math.pi * 1100 * t))
        right.append(0.6 * swell * math.sin(2 * math.pi * 240 * t)
                     + 0.3 * swell * math.sin(2 * math.pi * 6500 * t))
    return audio_frame(512, 2, left + right)


def render(client, rate):
    """The signal through `client`'s chain from a reset, every reply's bytes."""
    assert client.request({"type": "set_mode", "mode": "live"})["type"] == "mode_ok"
    replies = []
    for index in range(BLOCKS):
        client.send(signal_block(index, rate))
        replies.append(client.recv())
    return replies


def assert_same(rebuilt, original, rate):
    assert len(rebuilt) == len(original)
    for index, (a, b) in enumerate(zip(rebuilt, original)):
        assert a == b, f"block {index} differs"
    # Neither a chain that lets everything through unchanged nor one that mutes it.
    assert any(b != signal_block(i, rate) for i, b in enumerate(original))
    assert max(abs(x) for b in original for x in struct.unpack("<1024f", b[8:])) > 0.1


def client(connect, bridge, rate=48000):
    c = connect(bridge.port)
    assert c.request({"type": "hello", "client": "Tab", "sample_rate": rate})["type"] == "hello_ok"
    return c


def null_test(first, second, changes, rate, timeout=30):
    """Sets `changes` (set_param messages) on `first`'s chain, levels it with a self-test,
    renders, and compares with the same render on `second` after loading get_chain's preset."""
    for change in changes:
        assert first.request({"type": "set_param", **change})["type"] == "param_ok", change
    assert first.request({"type": "selftest"}, timeout=120)["type"] == "selftest_result"
    original = render(first, rate)
    answer = first.request({"type": "get_chain", "_rpc": 9}, timeout=timeout)
    assert answer["type"] == "chain" and answer["_rpc"] == 9
    preset = answer["preset"]
    loaded = second.request({"type": "load_chain", **preset}, timeout=120)
    assert loaded["type"] == "chain_loaded", loaded
    assert all("state" not in slot for slot in loaded["slots"])
    assert_same(render(second, rate), original, rate)
    # Loaded again, the chain gives the same preset back.
    assert second.request({"type": "get_chain"}, timeout=timeout)["preset"] == preset
    return preset, loaded


def test_get_chain_needs_a_chain(start_bridge, connect):
    b = start_bridge("--mock")
    c = client(connect, b)
    assert c.request({"type": "get_chain"}) == {
        "type": "error", "message": "get_chain needs a loaded chain first"}


def test_the_built_in_chain_rebuilt_on_another_bridge_renders_the_same(start_bridge, connect):
    first, second = start_bridge("--mock"), start_bridge("--mock")
    # Another rate than the other bridge's client says: the preset carries it.
    a, b = client(connect, first, 44100), client(connect, second)
    podcast = a.request({"type": "get_presets"})["presets"]["podcast"]
    a.request({"type": "load_chain", **podcast})
    preset, loaded = null_test(a, b, [
        {"slot": 0, "symbol": "Threshold", "value": -47.5},
        {"slot": 1, "symbol": "Boost/Cut 2", "value": 3.5},  # the equaliser pair
        {"slot": 2, "symbol": "Ratio", "value": 2.5},
        {"slot": 3, "symbol": "Attack", "value": 7},
    ], 44100)
    assert preset["sample_rate"] == 44100 and preset["target_lufs"] == -16
    assert [p["id"] for p in preset["plugins"]] == ["zgt2", "zeq2", "zmdq", "zcp2", "zmx2"]
    assert preset["plugins"][0]["params"]["Threshold"] == -47.5
    assert preset["plugins"][1]["params"]["Boost/Cut 2"] == 3.5
    # The levelling set the limiter's input gain (the preset's is 0 dB).
    assert preset["plugins"][4]["params"]["Input Gain"] != 0
    assert [s["channels"] for s in loaded["slots"]] == [2, 1, 1, 2, 2]


@pytest.mark.linux_only
def test_the_zam_chain_rebuilt_on_another_bridge_renders_the_same(start_bridge, connect,
                                                                  clean_env):
    if not os.path.exists("/usr/lib/vst3/ZaMaximX2.vst3"):
        pytest.skip("zam-plugins not installed")
    clean_env["VST3_PATH"] = "/usr/lib/vst3"
    first, second = start_bridge(env=clean_env), start_bridge(env=clean_env)
    a, b = client(connect, first), client(connect, second)
    podcast = a.request({"type": "get_presets"})["presets"]["podcast"]
    loaded = a.request({"type": "load_chain", **podcast}, timeout=120)
    assert [s["status"] for s in loaded["slots"]] == ["vst"] * 5
    preset, _ = null_test(a, b, [
        {"slot": 0, "symbol": "Threshold", "value": -47.5},
        {"slot": 1, "symbol": "Boost/Cut 1", "value": 2.5},
        {"slot": 3, "symbol": "Ratio", "value": 5},
        {"slot": 4, "symbol": "Release", "value": 60},
    ], 48000, timeout=60)
    for entry in preset["plugins"]:
        assert "params" not in entry and entry["vst_params"], entry["name"]
        state = entry["vst_state"]
        assert base64.b64decode(state["component"], validate=True)
        base64.b64decode(state["controller"], validate=True)
    # The levelling went through the limiter slot's trim (ZaMaximX2 has no input gain).
    assert "trim_db" in preset["plugins"][4]
    # Meters are left out.
    assert "Gain Reduction" not in preset["plugins"][3]["vst_params"]


@pytest.mark.linux_only
def test_a_plugin_whose_state_does_not_restore_says_so_and_keeps_the_presets_values(
        start_bridge, connect, clean_env, tmp_folder, fixture_modules):
    folder = tmp_folder / "vst3"
    install_bundle(fixture_modules, folder, "State.vst3", "fx_state")
    clean_env["VST3_PATH"] = str(folder)
    b = start_bridge(env=clean_env)
    c = client(connect, b)
    c.request({"type": "load_chain", "plugins": [{"id": "zcp2", "name": "FixState"}]})
    c.request({"type": "set_param", "slot": 0, "symbol": "Gain", "value": 0.5})
    entry = c.request({"type": "get_chain"})["preset"]["plugins"][0]
    assert entry["vst_params"] == {"Gain": 0.5}  # no program change, no meter
    loaded = c.request({"type": "load_chain", "plugins": [
        {**entry, "name": "FixState", "trim_db": -6},
        {**entry, "name": "FixStateRefuses"},
        {**entry, "name": "FixStateThrows"},
        {**entry, "name": "FixState", "vst_state": {"component": "AAAA", "controller": ""}},
    ]})
    assert [s.get("state") for s in loaded["slots"]] == [None, "refused", "refused", "refused"]
    assert [s["status"] for s in loaded["slots"]] == ["vst"] * 4
    assert loaded["slots"][0]["trim_db"] == -6
    for slot in range(4):
        gain = next(p for p in c.request({"type": "get_params", "slot": slot})["params"]
                    if p["key"] == "Gain")
        assert gain["value"] == 0.5
    # The state that did come: the first slot's 0.001 x blocks counted (none yet) on the way.
    c.send(audio_frame(1, 1, [0.5]))
    (sample,) = struct.unpack("<f", c.recv()[8:])
    trimmed = 0.5 * 10 ** (-6 / 20) * 0.5
    assert sample == pytest.approx(trimmed * 0.5 ** 3, rel=1e-6)
