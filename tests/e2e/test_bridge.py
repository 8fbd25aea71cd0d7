"""The bridge in server mode, end to end: console, envelope and errors, pairing and its gate,
the pairing throttle, audio frames and stopping."""

import json
import re
import struct

import pytest

from conftest import NETWORK, audio_frame, install_bundle, run_cli, wrong_code


# --- console and start-up ---------------------------------------------------------------------

def test_console_block_lists_addresses_code_devices_and_plugins(start_bridge):
    b = start_bridge()
    lines = b.console
    p = str(b.port)
    assert lines[0] == "Brellow VST Bridge 0.1.0\n"
    assert lines[1] == f"Listening on port {p} (all interfaces)\n"
    assert lines[2] == f"  PC:      ws://127.0.0.1:{p}\n"
    rest = lines[3:]
    lan = []
    while rest[0].startswith("  LAN:") or rest[0].startswith("  (no LAN"):
        lan.append(rest.pop(0))
    assert lan, "a LAN line or the no-address line"
    for line in lan:
        assert (re.fullmatch(r"  LAN:     ws://\d+\.\d+\.\d+\.\d+:" + p +
                             r"   \(tablet on the same WiFi\)\n", line) or
                line == "  (no LAN address found \u2014 check the WiFi connection)\n")
        assert "ws://127." not in line
    # Then the web page's addresses: the PC's, and one per LAN address.
    lan_hosts = re.findall(r"ws://([\d.]+):", "".join(lan))
    pages = [f"  Web page: http://{host}:{p}/\n" for host in ["127.0.0.1", *lan_hosts]]
    assert rest[:len(pages)] == pages
    rest = rest[len(pages):]
    # The secure side: its addresses with the authority's fingerprint, where devices get the
    # authority, and (at a first start) what was made for it.
    hosts = ["127.0.0.1", *lan_hosts]
    fingerprint = r"certificate authority SHA-256 (?:[0-9A-F]{2}:){31}[0-9A-F]{2}"
    for host in hosts:
        assert re.fullmatch(rf"  Secure:  wss://{host}:{p}  \({fingerprint}\)\n", rest.pop(0))
    for host in hosts:
        assert rest.pop(0) == f"  Secure page: https://{host}:{p}/\n"
    for host in lan_hosts:
        assert rest.pop(0) == (f"  Trust this bridge on a device: http://{host}:{p}/ca.crt "
                               "(iPad, iPhone: /ca.mobileconfig)\n")
    assert re.fullmatch(r"Made a new certificate authority in .*tls\n", rest.pop(0))
    assert rest.pop(0) == "Made a new server certificate for this PC's names and addresses\n"
    assert re.fullmatch(r"Pairing code \(shown on this PC only\): [1-9]\d{5}\n", rest[0])
    assert rest[1:] == ["Paired devices: 0\n", "Plugins found: 0\n", "Press Ctrl+C to stop.\n"]


def test_a_taken_port_fails_to_start_with_the_reason(start_bridge, bridge_cmd, clean_env,
                                                      tmp_folder):
    b = start_bridge()
    result = run_cli(bridge_cmd, "--port", str(b.port), "--data-dir", str(tmp_folder),
                     env=clean_env)
    assert result.returncode == 1
    assert result.stdout == "Brellow VST Bridge 0.1.0\n"
    assert result.stderr == (f"Failed to start the bridge: cannot bind port {b.port} "
                             "(is another bridge already running?)\n")


def test_sigint_with_clients_streaming_stops_within_about_a_second(start_bridge, connect):
    b = start_bridge()
    streaming = [connect(b.port) for _ in range(3)]
    idle = connect(b.port, NETWORK)
    idle.request({"type": "status"})
    block = audio_frame(512, 2, [0.25] * 1024)
    for c in streaming:
        for _ in range(4):
            c.send(block)  # left unanswered on purpose: replies are still in flight
    assert b.stop() == 0
    assert b.elapsed < 10.0  # no wait for the streams to end (they would take longer)
    assert b.tail == "\nStopping the bridge.\n"


# --- envelope and errors ------------------------------------------------------------------------

@pytest.mark.parametrize("request_text, reply", [
    ('{"type":"hello","_rpc":7}', {"_rpc": 7, "type": "hello_ok"}),
    ('{"type":"hello"}', {"type": "hello_ok"}),
    ('{"type":"hello","_rpc":2.9}', {"_rpc": 2, "type": "hello_ok"}),
    ('{"type":"hello","_rpc":-3}', {"_rpc": -3, "type": "hello_ok"}),
    ('{"type":"hello","_rpc":0}', {"type": "hello_ok"}),
    ('{"type":"nope","_rpc":5}', {"_rpc": 5, "type": "error",
                                   "message": "unknown message type 'nope'"}),
    ('{}', {"type": "error", "message": "unknown message type ''"}),
    ('{', {"type": "error", "message": "bad JSON"}),
    ('{"type":"hello"} x', {"type": "error", "message": "bad JSON"}),
    ('{"type":"hello", /* no comments */ "_rpc":1}', {"type": "error", "message": "bad JSON"}),
    ('[1,2]', {"type": "error", "message": re.compile(r"bad message: .*value\(\) with array")}),
    ('{"type":5}', {"type": "error", "message": re.compile(r"bad message: .*type must be string")}),
    ('{"type":"hello","_rpc":"x"}', {"type": "error",
                                      "message": re.compile(r"bad message: .*must be number")}),
    ('{"type":"hello","client":7}', {"type": "error",
                                      "message": re.compile(r"bad message: .*must be string")}),
    ('{"type":"hello","sample_rate":"44100"}',
     {"type": "error", "message": re.compile(r"bad message: .*must be number")}),
])
def test_envelope_and_error_replies(start_bridge, connect, request_text, reply):
    b = start_bridge()
    c = connect(b.port)
    got = c.request(request_text)
    for key, want in reply.items():
        if isinstance(want, re.Pattern):
            assert want.match(got[key]), got
        else:
            assert got[key] == want, got
    if "_rpc" not in reply:
        assert "_rpc" not in got
    raw = c.request_raw('{"type":"hello","_rpc":1}')
    assert raw.startswith('{"_rpc":1,"bridge":"brellow-bridge","mode":"vst",')  # compact, sorted


def test_hello_ok_fields_and_sample_rate_rules(start_bridge, connect):
    b = start_bridge("--mock")
    c = connect(b.port)
    assert c.request({"type": "hello", "client": "Tab", "sample_rate": 44100}) == {
        "type": "hello_ok", "bridge": "brellow-bridge", "version": "0.1.0", "mode": "mock",
        "paired": True, "on_pc": True, "sample_rate": 44100, "plugins": []}
    # A second hello without a rate goes back to the bridge's 48000.
    assert c.request({"type": "hello"})["sample_rate"] == 48000
    for bad in [0, -48000, 48, 7999.9, 384000.5, 1e12]:
        assert c.request({"type": "hello", "sample_rate": bad}) == {
            "type": "error", "message": "sample_rate must be between 8000 and 384000"}
    # ... and a refused hello changes nothing.
    assert c.request({"type": "hello", "sample_rate": 8000})["sample_rate"] == 8000
    assert c.request({"type": "hello", "sample_rate": 1e12})["type"] == "error"
    c.send({"type": "load_chain", "plugins": []})
    assert c.recv()  # the chain takes the session's rate: a status would show it
    assert c.request({"type": "hello", "sample_rate": 384000})["sample_rate"] == 384000


def test_reconnecting_gives_a_fresh_session(start_bridge, connect):
    b = start_bridge("--mock")
    c = connect(b.port)
    c.request({"type": "hello", "sample_rate": 96000})
    c.request({"type": "load_chain", "plugins": [{"id": "zgt2"}]})
    c.close()
    d = connect(b.port)
    assert d.request({"type": "status"})["slots"] == []
    assert d.request({"type": "hello"})["sample_rate"] == 48000


# --- pairing ----------------------------------------------------------------------------------

PAIR_REQUIRED = {"type": "pair_required",
                 "message": "pair this device once: type the 6-digit code shown on the PC"}


def test_loopback_clients_never_meet_the_gate(start_bridge, connect):
    b = start_bridge()
    c = connect(b.port)
    assert c.request({"type": "status"})["type"] == "status"
    assert c.request({"type": "pair", "code": "000000"}) == {"type": "pair_ok",
                                                              "message": "already paired"}
    assert c.request({"type": "hello"})["paired"] is True


def test_pairing_exchange_gate_and_token_across_a_restart(start_bridge, connect, tmp_folder):
    b = start_bridge()
    tablet = connect(b.port, NETWORK)
    assert tablet.request({"type": "status", "_rpc": 3}) == {**PAIR_REQUIRED, "_rpc": 3}
    hello = tablet.request({"type": "hello", "client": "Studio Tab"})
    assert hello["paired"] is False and hello["pair_required"] is True
    assert tablet.request({"type": "pair", "code": "12345"}) == {
        "type": "pair_error", "message": "wrong pairing code"}
    assert tablet.request({"type": "pair", "code": int(b.code)})["type"] == "error"  # a number
    ok = tablet.request({"type": "pair", "code": b.code})
    assert ok["type"] == "pair_ok" and re.fullmatch(r"[0-9a-f]{64}", ok["token"])
    assert ok["saved"] is True
    token = ok["token"]
    assert tablet.request({"type": "pair", "code": b.code}) == {"type": "pair_ok",
                                                                 "message": "already paired"}
    assert tablet.request({"type": "status"})["paired_clients"] == 1
    # The label is the hello's client name.
    stored = json.loads((tmp_folder / "data" / "paired_clients.json").read_text())
    assert [c["label"] for c in stored] == ["Studio Tab"]

    # The code shown on the console pairs one device per run.
    other = connect(b.port, NETWORK)
    assert other.request({"type": "pair", "code": b.code})["type"] == "pair_error"
    assert other.request({"type": "pair", "code": b.code, "label": 5})["type"] == "error"

    # A hello without the token ends the session's pairing.
    again = tablet.request({"type": "hello"})
    assert again["paired"] is False and again["pair_required"] is True
    assert tablet.request({"type": "status"}) == PAIR_REQUIRED

    assert b.stop() == 0
    restarted = start_bridge()
    assert restarted.console[-3] == "Paired devices: 1\n"
    t2 = connect(restarted.port, NETWORK)
    assert t2.request({"type": "hello", "token": token})["paired"] is True
    assert "pair_required" not in t2.request({"type": "hello", "token": token})
    assert t2.request({"type": "status"})["type"] == "status"
    t3 = connect(restarted.port, NETWORK)
    assert t3.request({"type": "hello", "token": token[:-1] + "x"})["paired"] is False
    assert t3.request({"type": "hello", "token": 12})["paired"] is False


def test_a_pair_without_label_or_hello_stores_an_empty_label(start_bridge, connect, tmp_folder):
    b = start_bridge()
    t = connect(b.port, NETWORK)
    assert t.request({"type": "pair", "code": b.code})["type"] == "pair_ok"
    stored = json.loads((tmp_folder / "data" / "paired_clients.json").read_text())
    assert stored[0]["label"] == ""


def test_a_pairing_that_could_not_be_saved_says_so_and_the_next_code_is_shown(
        start_bridge, connect, tmp_folder):
    b = start_bridge()
    (tmp_folder / "data" / "paired_clients.json.tmp").mkdir()  # no store file can be written
    ok = connect(b.port, NETWORK).request({"type": "pair", "code": b.code})
    assert ok["type"] == "pair_ok" and ok["saved"] is False
    code = b.wait_for_line(r"New pairing code: ([1-9]\d{5})").group(1)
    assert code != b.code
    assert connect(b.port, NETWORK).request({"type": "pair", "code": code})["type"] == "pair_ok"


def test_wrong_codes_are_throttled_after_five_in_a_row(start_bridge, connect):
    b = start_bridge()
    t = connect(b.port, NETWORK)
    wrong = "000000" if b.code != "000000" else "111111"
    for _ in range(5):
        assert t.request({"type": "pair", "code": wrong})["message"] == "wrong pairing code"
    locked = {"type": "pair_error", "message": "too many wrong codes: try again in 1 s"}
    assert t.request({"type": "pair", "code": wrong}) == locked
    # Refused unchecked, from any client, even with the right code.
    assert connect(b.port, NETWORK).request({"type": "pair", "code": b.code}) == locked
    assert t.request({"type": "status"}) == PAIR_REQUIRED


def test_the_pcs_user_gets_a_new_code_with_enter_or_from_the_pcs_own_page(start_bridge,
                                                                          connect):
    b = start_bridge(keyboard=True)
    # 20 wrong codes from four addresses slow pairing down for everyone.
    for host in range(10, 14):
        guesser = connect(b.port, f"127.0.0.{host}")
        for _ in range(5):
            assert guesser.request({"type": "pair", "code": wrong_code(b.code)})["type"] == \
                "pair_error"
    assert connect(b.port, NETWORK).request({"type": "pair", "code": b.code})[
        "message"].startswith("too many wrong codes: try again in")
    # Enter on the console: a new code, at once, and pairing open again.
    b.press_enter()
    code = b.wait_for_line(r"New pairing code: ([1-9]\d{5})").group(1)
    assert code != b.code
    stale = connect(b.port, "127.0.0.20").request({"type": "pair", "code": b.code})
    assert stale["message"] == "wrong pairing code"
    tablet = connect(b.port, NETWORK)
    assert tablet.request({"type": "pair", "code": code})["type"] == "pair_ok"
    # The PC's own page (or program) may ask for one too; a paired tablet may not.
    assert tablet.request({"type": "new_pairing_code", "_rpc": 3}) == {
        "type": "error", "message": "new_pairing_code is only for the PC itself", "_rpc": 3}
    page = connect(b.port)
    assert page.request({"type": "hello"})["on_pc"] is True
    fresh = page.request({"type": "new_pairing_code"})
    assert fresh["type"] == "pairing_code" and re.fullmatch(r"[1-9]\d{5}", fresh["code"])
    b.wait_for_line("New pairing code: " + fresh["code"])
    assert connect(b.port, "127.0.0.21").request({"type": "pair", "code": fresh["code"]})[
        "type"] == "pair_ok"


@pytest.mark.linux_only
def test_strangers_are_told_no_plugins_until_they_pair(start_bridge, connect, clean_env,
                                                       tmp_folder, fixture_modules):
    folder = tmp_folder / "vst3"
    install_bundle(fixture_modules, folder, "Basic.vst3", "fx_basic")
    clean_env["VST3_PATH"] = str(folder)
    b = start_bridge(env=clean_env)
    stranger = connect(b.port, NETWORK)
    hello = stranger.request({"type": "hello"})
    assert hello["paired"] is False and hello["on_pc"] is False and hello["plugins"] == []
    token = stranger.request({"type": "pair", "code": b.code})["token"]
    listed = [p["path"] for p in stranger.request({"type": "hello", "token": token})["plugins"]]
    assert listed and all(p.startswith(str(folder)) for p in listed)
    assert [p["path"] for p in stranger.request({"type": "status"})["plugins"]] == listed


# --- audio frames -----------------------------------------------------------------------------

def bits(data):
    return data[8:]


@pytest.mark.parametrize("message, reply_length", [
    (b"\x00" * 7, None),
    (struct.pack("<II", 4, 3) + b"\x00" * 48, None),
    (struct.pack("<II", 4, 0), None),
    (struct.pack("<II", 4, 2) + b"\x00" * 23, None),  # 31 bytes
    (struct.pack("<II", 4, 2) + b"\x00" * 32, 40),
    (struct.pack("<II", 4, 2) + b"\x00" * 36, 40),  # bytes beyond the block are ignored
    (struct.pack("<II", 0, 1), 8),
    (struct.pack("<II", 0, 2), 8),
    (struct.pack("<II", 0xFFFFFFFF, 2) + b"\x00" * 16, None),  # no overflow
])
def test_malformed_blocks_get_no_reply_and_valid_ones_exactly_one(start_bridge, connect,
                                                                 message, reply_length):
    b = start_bridge()
    c = connect(b.port)
    marker = audio_frame(1, 1, [0.5])
    c.send(message)
    c.send(marker)
    first = c.recv()
    if reply_length is None:
        assert first == marker
    else:
        assert len(first) == reply_length and first[:8] == message[:8]
        assert c.recv() == marker


def test_without_a_chain_samples_come_back_bit_for_bit(start_bridge, connect):
    b = start_bridge()
    c = connect(b.port)
    special = [float("nan"), float("inf"), -float("inf"), 1e30, -7.5, 0.0, -0.0, 1.5e-45]
    payload = struct.pack("<II", 4, 2) + struct.pack("<8f", *special)
    payload = payload[:8] + payload[8:8 + 4] + struct.pack("<I", 0x7FC01234) + payload[16:]
    c.send(payload)
    assert c.recv() == payload  # a NaN with a payload too
    c.request({"type": "hello"})  # a session without a chain still echoes
    c.send(payload)
    assert c.recv() == payload
    assert struct.pack("<II", 256, 2) == bytes.fromhex("0001000002000000")


def test_blocks_are_planar_through_a_chain(start_bridge, connect):
    b = start_bridge("--mock")
    c = connect(b.port)
    # A mono equaliser on a stereo stream: a pair, one instance per channel, each of which must
    # get its own channel's samples (all of channel 0, then all of channel 1).
    loaded = c.request({"type": "load_chain", "plugins": [
        {"id": "zeq2", "name": "ZamEQ2", "params": {"Output gain": -6}}]})
    assert loaded["type"] == "chain_loaded"
    c.send(audio_frame(4, 2, [1, 2, 3, 4, 5, 6, 7, 8]))
    reply = c.recv()
    assert reply[:8] == struct.pack("<II", 4, 2)
    left = struct.unpack("<4f", reply[8:24])
    right = struct.unpack("<4f", reply[24:40])
    gain = 10 ** (-6 / 20)
    assert left == pytest.approx([1 * gain, 2 * gain, 3 * gain, 4 * gain], rel=1e-5)
    assert right == pytest.approx([5 * gain, 6 * gain, 7 * gain, 8 * gain], rel=1e-5)
