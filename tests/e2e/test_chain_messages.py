"""The chain messages through the real program: load_chain, set_param, set_mode, status."""

import json
import math
import os
import struct

import pytest

from conftest import audio_frame, install_bundle

PODCAST = {
    "type": "load_chain", "chain": "podcast", "target_lufs": -16, "true_peak_db": -1,
    "plugins": [
        {"id": "zgt2", "name": "ZamGateX2", "params": {"Threshold": -40}},
        {"id": "zeq2", "name": "ZamEQ2", "params": {"Output gain": 0, "Input gain": 0}},
        {"id": "zmdq", "name": "ZamDynamicEQ", "params": {"Threshold": -18}},
        {"id": "zcp2", "name": "ZamCompX2", "params": {"Makeup": 3}},
        {"id": "zmx2", "name": "ZaMaximX2", "params": {"Input Gain": 0, "Threshold": -1}},
    ],
}

BUILTIN_SLOTS = [
    {"id": "zgt2", "name": "ZamGateX2", "status": "builtin", "channels": 2},
    {"id": "zeq2", "name": "ZamEQ2", "status": "builtin", "channels": 1},
    {"id": "zmdq", "name": "ZamDynamicEQ", "status": "builtin", "channels": 1},
    {"id": "zcp2", "name": "ZamCompX2", "status": "builtin", "channels": 2},
    {"id": "zmx2", "name": "ZaMaximX2", "status": "builtin", "channels": 2},
]


def test_status_before_any_chain(start_bridge, connect):
    b = start_bridge("--mock")
    c = connect(b.port)
    assert c.request({"type": "status", "_rpc": 4}) == {
        "_rpc": 4, "type": "status", "mode": "basic", "slots": [], "cpu_percent": 0,
        "latency_samples": 0, "paired_clients": 0, "plugins": []}


def test_load_chain_in_mock_mode_and_status(start_bridge, connect):
    b = start_bridge("--mock")
    c = connect(b.port)
    assert c.request(PODCAST) == {"type": "chain_loaded", "chain": "podcast", "mode": "basic",
                                  "slots": BUILTIN_SLOTS}
    for _ in range(10):
        c.send(audio_frame(512, 2, [0.1] * 1024))
        assert len(c.recv()) == 8 + 4096
    status = c.request({"type": "status"})
    assert status["slots"] == BUILTIN_SLOTS and status["mode"] == "basic"
    assert status["cpu_percent"] > 0


@pytest.mark.linux_only
def test_load_chain_with_the_installed_plugins(start_bridge, connect, clean_env):
    clean_env["VST3_PATH"] = "/usr/lib/vst3"
    b = start_bridge(env=clean_env)
    c = connect(b.port)
    loaded = c.request(PODCAST, timeout=120)
    assert loaded["mode"] == "vst"
    assert [s["status"] for s in loaded["slots"]] == ["vst"] * 5
    assert [s["channels"] for s in loaded["slots"]] == [2, 1, 1, 2, 2]
    c.send(audio_frame(512, 2, [0.1] * 1024))
    assert len(c.recv()) == 8 + 4096


def test_a_failed_load_keeps_the_chain_that_plays(start_bridge, connect):
    b = start_bridge("--mock")
    c = connect(b.port)
    c.request({"type": "load_chain", "plugins": [
        {"id": "zeq2", "params": {"Output gain": -20}}]})
    assert c.request({"type": "load_chain", "chain": "x"}) == {
        "type": "error", "message": "load_chain failed: preset has no plugins array"}
    assert c.request({"type": "load_chain", "plugins": [{"id": "xyz1"}]}) == {
        "type": "error",
        "message": "load_chain failed: unknown plugin id 'xyz1' and no built-in stand-in exists"}
    c.send(audio_frame(1, 1, [1.0]))
    (sample,) = struct.unpack("<f", c.recv()[8:])
    assert sample == pytest.approx(0.1, rel=1e-5)  # still the -20 dB chain
    assert c.request({"type": "load_chain", "plugins": []})["chain"] == "chain"


@pytest.mark.parametrize("message, error", [
    ({"type": "load_chain", "plugins": [], "sample_rate": 0},
     "sample_rate must be between 8000 and 384000"),
    ({"type": "load_chain", "plugins": [], "sample_rate": 400000},
     "sample_rate must be between 8000 and 384000"),
    ({"type": "load_chain", "plugins": [], "sample_rate": "48000"}, "bad message: "),
    ({"type": "load_chain", "plugins": [], "mode": 3}, "bad message: "),
    ({"type": "load_chain", "plugins": [5]}, "bad message: "),
    ({"type": "set_param", "slot": "0", "symbol": "Threshold", "value": 1}, "bad message: "),
    ({"type": "set_param", "slot": 0, "symbol": "Threshold", "value": "1"}, "bad message: "),
    ({"type": "set_mode", "mode": 1}, "bad message: "),
])
def test_fields_of_the_wrong_type_or_range(start_bridge, connect, message, error):
    b = start_bridge("--mock")
    c = connect(b.port)
    c.request({"type": "load_chain", "mode": "studio", "plugins": [{"id": "zgt2"}]})
    reply = c.request(message)
    assert reply["type"] == "error" and reply["message"].startswith(error)
    # Nothing changed: the chain and the session's settings are those of the first load.
    assert c.request({"type": "status"})["slots"][0]["id"] == "zgt2"
    assert c.request({"type": "set_mode", "mode": "live"}) == {"type": "mode_ok", "mode": "live"}


def test_set_param_answers_the_value_asked_and_where_it_was_held(start_bridge, connect):
    b = start_bridge("--mock")
    c = connect(b.port)
    assert c.request({"type": "set_param", "slot": 0, "symbol": "Threshold", "value": -3}) == {
        "type": "error", "message": "set_param failed: bad slot or symbol"}
    c.request(PODCAST)
    raw = c.request_raw({"type": "set_param", "slot": 3, "symbol": "Ratio", "value": 0.1})
    assert raw == ('{"held_at":1.0,"slot":3,"symbol":"Ratio","type":"param_ok",'
                   '"value":0.10000000149011612}')
    ok = c.request({"type": "set_param", "slot": 0, "symbol": " thr ", "value": -45})
    assert ok == {"type": "param_ok", "slot": 0, "symbol": " thr ", "value": -45}
    assert c.request({"type": "set_param", "symbol": "Attack"})["slot"] == 0  # slot 0, value 0
    for slot, symbol in [(-1, "Threshold"), (99, "Threshold"), (2**40, "Threshold"),
                         (0, "Nope"), (1.7, "Nope")]:
        assert c.request({"type": "set_param", "slot": slot, "symbol": symbol, "value": 1}) == {
            "type": "error", "message": "set_param failed: bad slot or symbol"}


def test_set_mode_echoes_any_label_resets_and_keeps_processing(start_bridge, connect):
    b = start_bridge("--mock")
    c = connect(b.port)
    assert c.request({"type": "set_mode"}) == {"type": "mode_ok", "mode": "live"}  # no chain
    c.request({"type": "load_chain", "plugins": [{"id": "zeq2", "params": {"Output gain": -6}}]})
    assert c.request({"type": "set_mode", "mode": "Studio \u00e9"}) == {
        "type": "mode_ok", "mode": "Studio \u00e9"}
    c.send(audio_frame(1, 1, [1.0]))
    (sample,) = struct.unpack("<f", c.recv()[8:])
    assert sample == pytest.approx(10 ** (-6 / 20), rel=1e-5)


def test_paired_clients_counts_stored_pairings(start_bridge, connect, tmp_folder):
    data = tmp_folder / "data"
    data.mkdir()
    (data / "paired_clients.json").write_text(json.dumps([
        {"created": "2024-05-01T09:30:00Z", "label": "a", "token": "a" * 64},
        {"created": "2024-05-01T09:31:00Z", "label": "b", "token": "b" * 64}]))
    b = start_bridge(data_dir=data)
    assert "Paired devices: 2\n" in b.console
    assert connect(b.port).request({"type": "status"})["paired_clients"] == 2


@pytest.mark.linux_only
def test_a_plugin_that_throws_is_bypassed_and_its_slot_says_error(start_bridge, connect,
                                                                  clean_env, tmp_folder,
                                                                  fixture_modules):
    folder = tmp_folder / "vst3"
    install_bundle(fixture_modules, folder, "Host.vst3", "fx_host")
    clean_env["VST3_PATH"] = str(folder)
    b = start_bridge(env=clean_env)
    c = connect(b.port)
    loaded = c.request({"type": "load_chain", "plugins": [
        {"id": "zcp2", "name": "FixThrows"}, {"id": "zmx2", "name": "FixGain"}]})
    assert [s["status"] for s in loaded["slots"]] == ["vst", "vst"]
    block = audio_frame(64, 2, [0.25] * 128)
    c.send(block)
    assert c.recv() == block  # the thrower passes it through, the gain is at 1
    assert [s["status"] for s in c.request({"type": "status"})["slots"]] == ["error", "vst"]
    assert b.stop() == 0
    assert ("Plug-in 'FixThrows' threw an exception in process (fixture failure); it is "
            "bypassed from now on.\n") in b.stderr


def tone_block(frames, start, rate, hz=1000.0, amplitude=0.1):
    return [amplitude * math.sin(2 * math.pi * hz * (start + i) / rate) for i in range(frames)]


def test_a_bad_sample_costs_one_block_and_the_echo_stays_exact(start_bridge, connect):
    b = start_bridge("--mock")
    poisoned, clean = connect(b.port), connect(b.port)
    for c in (poisoned, clean):
        c.request({"type": "load_chain", "plugins": [
            {"id": "zgt2"}, {"id": "zeq2", "params": {"Boost/Cut 1": 6}},
            {"id": "zmdq"}, {"id": "zcp2"}, {"id": "zmx2"}]})
    # The chain takes in NaN and infinities as 0 and holds samples within +-1e6: the clean
    # session gets that instead, and from the next block on both sound the same, exactly.
    for poison, admitted in [(float("nan"), 0.0), (float("inf"), 0.0), (-float("inf"), 0.0),
                             (3e38, 1e6)]:
        for block in range(20):
            samples = tone_block(512, block * 512, 48000.0) * 2
            if block == 2:
                samples[100] = admitted
            clean.send(audio_frame(512, 2, samples))
            expected = clean.recv()
            if block == 2:
                samples[100] = poison
            poisoned.send(audio_frame(512, 2, samples))
            got = poisoned.recv()
            if block > 2:
                assert all(math.isfinite(x) for x in struct.unpack("<1024f", got[8:]))
                assert got == expected, (poison, block)
    # Without a chain a block comes back as it went, NaN included.
    echo = connect(b.port)
    raw = audio_frame(4, 1, [float("nan"), float("inf"), 3e38, 0.25])
    echo.send(raw)
    assert echo.recv() == raw


def test_the_chain_follows_the_rate_a_later_hello_names(start_bridge, connect):
    b = start_bridge("--mock")
    c = connect(b.port)
    c.request({"type": "load_chain", "sample_rate": 44100, "plugins": [
        {"id": "zeq2", "params": {"Boost/Cut 1": 6, "Frequency 1": 1000}}]})
    c.request({"type": "hello", "sample_rate": 48000})
    # A 1 kHz tone at 48 kHz through the +6 dB bell at 1 kHz: 6 dB up once settled.
    for block in range(94):
        samples = tone_block(512, block * 512, 48000.0)
        c.send(audio_frame(512, 1, samples))
        out = struct.unpack("<512f", c.recv()[8:])
    gain = 10 * math.log10(sum(x * x for x in out) / sum(x * x for x in samples))
    assert abs(gain - 6.0) < 0.02, gain


def test_get_params_lists_a_slots_parameters_and_get_presets_the_built_in_presets(
        start_bridge, connect):
    b = start_bridge("--mock")
    c = connect(b.port)
    assert c.request({"type": "get_params", "slot": 0}) == {
        "type": "error", "message": "get_params failed: bad slot"}
    presets = c.request({"type": "get_presets", "_rpc": 4})
    assert presets["_rpc"] == 4 and sorted(presets["presets"]) == ["beats", "podcast"]
    podcast = presets["presets"]["podcast"]
    assert podcast["target_lufs"] == -16 and len(podcast["plugins"]) == 5
    assert c.request({"type": "load_chain", **podcast})["type"] == "chain_loaded"
    params = c.request({"type": "get_params", "slot": 3})
    assert params["type"] == "params" and params["slot"] == 3
    makeup = next(p for p in params["params"] if p["key"] == "Makeup")
    assert makeup == {"key": "Makeup", "min": 0, "max": 30, "default": 4, "value": 3,
                      "unit": "dB"}
    c.request({"type": "set_param", "slot": 3, "symbol": "Makeup", "value": 7.5})
    params = c.request({"type": "get_params", "slot": 3})
    assert next(p for p in params["params"] if p["key"] == "Makeup")["value"] == 7.5
    for slot in [5, -1, 2**40]:
        assert c.request({"type": "get_params", "slot": slot})["type"] == "error"
    status = c.request({"type": "status"})
    assert status["latency_samples"] == 0


@pytest.mark.linux_only
def test_the_podcast_chain_of_real_plugins_passes_a_clients_self_test(start_bridge, connect,
                                                                      clean_env):
    if not os.path.exists("/usr/lib/vst3/ZaMaximX2.vst3"):
        pytest.skip("zam-plugins not installed")
    clean_env["VST3_PATH"] = "/usr/lib/vst3"
    b = start_bridge(env=clean_env)
    c = connect(b.port)
    podcast = c.request({"type": "get_presets"})["presets"]["podcast"]
    loaded = c.request({"type": "load_chain", **podcast}, timeout=120)
    assert [s["status"] for s in loaded["slots"]] == ["vst"] * 5
    limiter = next(p for p in c.request({"type": "get_params", "slot": 4})["params"]
                   if p["key"] == "Output Ceiling")
    assert abs(limiter["value"] + 1) < 1e-3
    assert any(p.get("read_only") for p in
               c.request({"type": "get_params", "slot": 4})["params"])  # its meters
    result = c.request({"type": "selftest"}, timeout=120)["result"]
    # Every check but "cpu", which times the chain and can fail on a busy machine.
    assert all(check["passed"] for check in result["checks"] if check["name"] != "cpu"), result
    assert result["passed"] == result["checks"][-1]["passed"], result
    status = c.request({"type": "status"})
    assert status["latency_samples"] == 480  # the limiter's look-ahead
    # Levelled through the limiter slot's trim: ZaMaximX2 has no input gain.
    assert "trim_db" in status["slots"][4] and -6 <= status["slots"][4]["trim_db"] <= 6
    assert all("trim_db" not in s for s in status["slots"][:4])


def test_a_presets_unmatched_keys_and_held_values_reach_the_client(start_bridge, connect):
    b = start_bridge("--mock")
    c = connect(b.port)
    loaded = c.request({"type": "load_chain", "chain": "odd", "plugins": [
        {"id": "zcp2", "name": "ZamCompX2",
         "params": {"Release": 600, "Wobble": 1, "Stereo Detection": 0.7, "Makeup": 3}}]})
    assert loaded["warnings"] == [
        "Chain: preset param 'Release' on 'ZamCompX2' was held at 500 (the preset asked 600)",
        "Chain: preset param 'Stereo Detection' on 'ZamCompX2' was held at 1 "
        "(the preset asked 0.7)",
        "Chain: preset param 'Wobble' did not match any parameter on 'ZamCompX2' (slot zcp2); "
        "check the VST3 title."]
    assert "warnings" not in c.request({"type": "load_chain", "plugins": [{"id": "zcp2"}]})
    # A switch says so; units come with the values.
    params = {p["key"]: p for p in c.request({"type": "get_params", "slot": 0})["params"]}
    assert params["Stereo Detection"].get("steps") == 1 and "unit" not in params["Stereo Detection"]
    assert params["Release"]["unit"] == "ms" and "steps" not in params["Release"]
