"""Sessions that outlive a dropped connection, and the devices the PC manages: a paired tablet
whose connection drops takes its session (chain, parameters) up again with a hello that asks to
resume it; a normal close ends it; the PC lists devices and forgets one, which closes its
connections at once and ends its pairing."""

import json
import re
import threading
import time

import pytest

from conftest import NETWORK, RawClient, audio_frame, masked

CHAIN = {"type": "load_chain", "chain": "kept", "plugins": [{"id": "zcp2"}, {"id": "zmx2"}]}
BLOCK = audio_frame(512, 2, [0.1] * 1024)


def paired_tablet(b, label="Tablet"):
    """A connection from the network that pairs, with a code the PC's own client asked for:
    (client, token)."""
    code = RawClient(b.port).request({"type": "new_pairing_code"})["code"]
    c = RawClient(b.port, NETWORK)
    reply = c.request({"type": "pair", "code": code, "label": label})
    assert reply["type"] == "pair_ok"
    return c, reply["token"]


def close_with(c, code):
    """Ends connection `c`: with a close frame of status `code`, or dropped (None)."""
    if code is not None:
        c.send(masked(8, code.to_bytes(2, "big")))
    c.close()


@pytest.mark.parametrize("how", ["dropped", "going to reconnect (4000)"])
def test_a_dropped_session_is_taken_up_again_with_its_chain_and_parameters(start_bridge, how):
    b = start_bridge("--mock")
    tablet, token = paired_tablet(b)
    assert tablet.request({"type": "hello", "token": token, "sample_rate": 44100})["paired"]
    assert tablet.request(CHAIN)["type"] == "chain_loaded"
    assert tablet.request({"type": "set_param", "slot": 0, "symbol": "Makeup", "value": 7.5})[
        "type"] == "param_ok"
    tablet.send(masked(2, BLOCK))
    processed = tablet.read_frame()[1]
    close_with(tablet, None if how == "dropped" else 4000)

    back = RawClient(b.port, NETWORK)
    hello = back.request({"type": "hello", "token": token, "resume": True, "_rpc": 5})
    assert hello["resumed"] is True and hello["paired"] is True and hello["_rpc"] == 5
    assert hello["sample_rate"] == 44100
    status = back.request({"type": "status"})
    assert [s["id"] for s in status["slots"]] == ["zcp2", "zmx2"]
    makeup = next(p for p in back.request({"type": "get_params", "slot": 0})["params"]
                  if p["key"] == "Makeup")
    assert makeup["value"] == 7.5
    back.send(masked(2, BLOCK))
    assert len(back.read_frame()[1]) == len(processed)
    # Taken once: another connection asking again gets a fresh session.
    again = RawClient(b.port, NETWORK)
    assert again.request({"type": "hello", "token": token, "resume": True})["resumed"] is False
    assert again.request({"type": "status"})["slots"] == []


def test_a_normal_close_ends_the_session_and_strangers_resume_nothing(start_bridge):
    b = start_bridge("--mock")
    tablet, token = paired_tablet(b)
    tablet.request({"type": "hello", "token": token})
    tablet.request(CHAIN)
    close_with(tablet, 1000)
    back = RawClient(b.port, NETWORK)
    assert back.request({"type": "hello", "token": token, "resume": True})["resumed"] is False
    assert back.request({"type": "status"})["slots"] == []
    stranger = RawClient(b.port, "127.0.0.3")
    hello = stranger.request({"type": "hello", "token": "0" * 64, "resume": True})
    assert hello["paired"] is False and hello["resumed"] is False


def test_the_pc_lists_devices_and_forgets_one_while_it_streams(start_bridge):
    b = start_bridge("--mock")
    kitchen, token = paired_tablet(b, "Kitchen")
    kitchen.request({"type": "hello", "token": token})
    kitchen.request(CHAIN)
    studio, studio_token = paired_tablet(b, "Studio")
    studio.request({"type": "hello", "token": studio_token})
    b.wait_for_line("Device paired: Kitchen")

    # Only the PC manages devices.
    for c in (kitchen, RawClient(b.port, NETWORK)):
        for request in ({"type": "devices"}, {"type": "forget_device", "id": "x"}):
            reply = c.request(request)
            assert reply in ({"type": "error", "message": "only the PC can manage devices"},
                             {"type": "pair_required", "message": reply.get("message")}), reply
    pc = RawClient(b.port)
    devices = pc.request({"type": "devices"})["devices"]
    assert [d["label"] for d in devices] == ["Kitchen", "Studio"]
    for d in devices:
        assert re.fullmatch(r"[0-9a-f]{12}", d["id"]) and d["id"] not in token + studio_token
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", d["paired_at"])
        assert d["connected"] == 1 and d["last_seen"]
    kitchen_id = devices[0]["id"]

    # The kitchen tablet streams; the PC forgets it: its connection closes with 4001.
    closed = {}

    def stream():
        try:
            while True:
                kitchen.send(masked(2, BLOCK))
                opcode, payload = kitchen.read_frame()
                if opcode == 8:
                    closed["code"] = int.from_bytes(payload[:2], "big")
                    closed["reason"] = payload[2:].decode()
                    closed["at"] = time.monotonic()
                    return
        except (EOFError, OSError):
            closed.setdefault("code", None)

    streamer = threading.Thread(target=stream)
    streamer.start()
    time.sleep(0.2)  # streaming by now
    asked = time.monotonic()
    assert pc.request({"type": "forget_device", "id": kitchen_id}) == {
        "type": "device_forgotten", "id": kitchen_id}
    streamer.join(30)
    assert closed.get("code") == 4001 and closed.get("reason") == "forgotten", closed
    print(f"\nclosed {1000 * (closed['at'] - asked):.1f} ms after forget_device was sent")
    b.wait_for_line("Device forgotten: Kitchen")
    assert pc.request({"type": "forget_device", "id": kitchen_id})["type"] == "error"

    # Its token pairs no more, not even to resume; the other device is untouched.
    back = RawClient(b.port, NETWORK)
    hello = back.request({"type": "hello", "token": token, "resume": True})
    assert hello["paired"] is False and hello["pair_required"] is True
    assert back.request({"type": "status"})["type"] == "pair_required"
    assert [d["label"] for d in pc.request({"type": "devices"})["devices"]] == ["Studio"]
    assert studio.request({"type": "status"})["type"] == "status"
    stored = json.loads((b.data_dir / "paired_clients.json").read_text())
    assert [d["label"] for d in stored] == ["Studio"]


def test_resumes_and_forgets_race_streams(start_bridge):
    """Devices that drop and resume over and over while others stream and the PC forgets some:
    every reply is whole, nothing hangs (and the ThreadSanitizer build sees no race)."""
    b = start_bridge("--mock")
    tablets = [paired_tablet(b, f"T{i}") for i in range(6)]
    pc = RawClient(b.port)
    ids = {d["label"]: d["id"] for d in pc.request({"type": "devices"})["devices"]}
    problems = []

    def churn(index, token):
        try:
            for _ in range(15):
                c = RawClient(b.port, NETWORK)
                hello = c.request({"type": "hello", "token": token, "resume": True})
                if not hello["paired"]:
                    return  # forgotten meanwhile
                if not hello["resumed"]:
                    c.request(CHAIN)
                for _ in range(3):
                    c.send(masked(2, BLOCK))
                    opcode, payload = c.read_frame()
                    if opcode == 8:
                        return
                    if len(payload) != len(BLOCK):
                        problems.append((index, len(payload)))
                c.close()  # dropped: kept for the next round
        except (EOFError, OSError):
            pass  # closed by a forget
        except Exception as e:  # reported below
            problems.append((index, repr(e)))

    threads = [threading.Thread(target=churn, args=(i, token))
               for i, (_, token) in enumerate(tablets)]
    for t in threads:
        t.start()
    for label in ("T1", "T4"):
        time.sleep(0.1)
        assert pc.request({"type": "forget_device", "id": ids[label]})["type"] == \
            "device_forgotten"
    for t in threads:
        t.join(120)
    assert problems == []
    assert [d["label"] for d in pc.request({"type": "devices"})["devices"]] == \
        ["T0", "T2", "T3", "T5"]


def test_a_device_forgets_itself_and_its_token_pairs_no_more(start_bridge):
    b = start_bridge("--mock")
    tablet, token = paired_tablet(b, "Phone")
    # Another device's id is still the PC's business.
    assert tablet.request({"type": "forget_device", "id": "0123456789ab"}) == {
        "type": "error", "message": "only the PC can manage devices"}
    reply = tablet.request({"type": "forget_device"})
    assert reply["type"] == "device_forgotten" and re.fullmatch(r"[0-9a-f]{12}", reply["id"])
    opcode, payload = tablet.read_frame()
    assert opcode == 8 and int.from_bytes(payload[:2], "big") == 4001
    b.wait_for_line("Device forgotten: Phone")
    hello = RawClient(b.port, NETWORK).request({"type": "hello", "token": token})
    assert hello["paired"] is False


def test_level_moves_the_chains_loudness_by_what_the_target_asks(start_bridge):
    b = start_bridge("--mock")
    c = RawClient(b.port)
    assert c.request({"type": "level", "measured_lufs": -20}) == {
        "type": "error", "message": "level needs a loaded chain first"}
    assert c.request({**CHAIN, "target_lufs": -16})["type"] == "chain_loaded"
    for bad in ["-20", None, [], -1000, 50]:
        reply = c.request({"type": "level", "measured_lufs": bad})
        assert reply == {"type": "error", "message": "level failed: measured_lufs must be a "
                                                     "loudness between -100 and 20 LUFS"}, bad
    # 4 dB up, then 1 dB back: the limiter's input gain adds them up.
    for measured, gain, total in [(-20, 4.0, 4.0), (-15, -1.0, 3.0)]:
        reply = c.request({"type": "level", "measured_lufs": measured})
        assert reply["type"] == "level_ok" and reply["target_lufs"] == -16
        assert reply["gain_db"] == pytest.approx(gain)
        params = c.request({"type": "get_params", "slot": 1})["params"]
        assert next(p["value"] for p in params if p["key"] == "Input Gain") == pytest.approx(total)
