"""Attacks from web pages in the PC's browser and from strangers on the network, as one table.
Each case gets a bridge of its own and checks what the attacker gets; then that the bridge still
runs, that a client connected before the attack is still answered, and that the server's peak
memory stays under 100 MB, however large the sizes the attacker announced. Run with -s to see
each case's result, memory and how long the witness waited for its answer."""

import base64
import json
import os
import re
import resource
import shutil
import socket
import time

import pytest

import conftest
from conftest import NETWORK, RawClient, audio_frame, frame_head, masked, wrong_code

MiB = 1 << 20
PAIR_REQUIRED = "pair_required"
TOO_BIG = 1009
DEEP = "bad message: JSON nested deeper than 64 levels"
INSTALL = {"type": "install", "name": "X.vst3",
           "files": [{"path": "x.txt", "data": base64.b64encode(b"x").decode()}]}


class Attack:
    def __init__(self, bridge, port, tmp_folder):
        self.b = bridge
        self.port = port
        self.tmp = tmp_folder
        self.kept = []  # connections held open through the checks

    def raw(self, local="127.0.0.1", **kwargs):
        c = RawClient(self.port, local, **kwargs)
        self.kept.append(c)
        return c


# --- the cases: each returns what the attacker got, in a few words ----------------------------

def foreign_origins(a):
    """A page from anywhere but the bridge itself is a stranger, even on the PC."""
    other_port = a.port % 65535 + 1
    for origin in ["http://evil.example", "null", f"http://127.0.0.1:{other_port}",
                   f"https://127.0.0.1:{other_port}", f"http://127.0.0.1:{a.port}.evil.example",
                   f"http://localhost:{a.port}/x"]:
        c = a.raw(headers=[f"Origin: {origin}"])
        hello = c.request({"type": "hello", "_rpc": 4})
        assert hello["paired"] is False and hello["pair_required"] is True, origin
        assert hello["_rpc"] == 4
        assert c.request(INSTALL)["type"] == PAIR_REQUIRED, origin
    assert not (a.tmp / "no-plugins" / "X.vst3").exists()
    return "paired: false; install: pair_required"


def own_origins(a):
    """The bridge's own page is paired; the same header from the network is not."""
    lan = re.findall(r"  LAN:     ws://([\d.]+):", "".join(a.b.console))
    for host in ["127.0.0.1", "localhost", "[::1]", "LocalHost", *lan]:
        c = a.raw(headers=[f"Origin: http://{host}:{a.port}"])
        assert c.request({"type": "hello"})["paired"] is True, host
    stranger = a.raw(NETWORK, headers=[f"Origin: http://127.0.0.1:{a.port}"])
    assert stranger.request({"type": "hello"})["paired"] is False
    return "paired: true (from the network: false)"


def announced_frames_paired(a):
    """Eight paired connections announce 64 MiB each and send 1000 bytes of it."""
    for _ in range(8):
        a.raw().send(frame_head(2, 64 * MiB) + bytes(1000))
    over = a.raw()
    over.send(frame_head(2, 64 * MiB + 1))
    assert over.close_code() == TOO_BIG
    return "held open; 64 MiB + 1: close 1009"


def announced_frames_unpaired(a):
    """Before pairing: text up to 64 KiB and binary up to 1 MiB, whatever is announced."""
    for opcode, size in [(1, 64 * 1024 + 1), (2, MiB + 1), (2, 64 * MiB), (1, 1 << 62)]:
        for _ in range(2 if size == 64 * MiB else 1):
            c = a.raw(NETWORK)
            c.send(frame_head(opcode, size))
            assert c.close_code() == TOO_BIG, (opcode, size)
    # At the limits, a message is taken.
    c = a.raw(NETWORK)
    c.send(masked(2, audio_frame((MiB - 8) // 8, 2, [])[:8] + bytes(MiB - 8)))
    assert len(c.read_frame()[1]) == MiB
    return "close 1009 (1 MiB block echoed)"


def continuations_unpaired(a):
    """Fragments count together: 32 KiB + 32 KiB of text pass, one byte more does not."""
    c = a.raw(NETWORK)
    c.send(masked(1, b" " * 32768, fin=False) + masked(0, b" " * 32768, fin=False))
    c.send(masked(0, b" ", fin=False))
    assert c.close_code() == TOO_BIG
    d = a.raw(NETWORK)
    for i in range(16):
        d.send(masked(0 if i else 2, bytes(65536), fin=False))
    d.send(masked(0, b"\0"))
    assert d.close_code() == TOO_BIG
    return "close 1009 at 64 KiB text / 1 MiB binary"


def continuations_paired(a):
    """A paired client's fragments stop at 64 MiB in all."""
    c = a.raw()
    piece = bytes(4 * MiB)
    c.send(masked(2, piece, fin=False))
    for _ in range(15):
        c.send(masked(0, piece, fin=False))
    c.send(masked(0, b"\0"))
    assert c.close_code() == TOO_BIG
    return "close 1009 after 64 MiB"


def deep_json(a):
    """Arrays nested half a million deep in a load_chain, and 70 deep before pairing."""
    depth = 499_000
    text = ('{"_rpc":9,"type":"load_chain","plugins":[{"id":"zcp2","params":' + "[" * depth +
            "]" * depth + "}]}")
    assert len(text) < MiB
    c = a.raw()
    c.send(masked(1, text.encode()))
    opcode, reply = c.read_frame()
    assert json.loads(reply) == {"_rpc": 9, "type": "error", "message": DEEP}
    stranger = a.raw(NETWORK)
    assert stranger.request(json.loads('{"_rpc":3,"x":' + "[" * 70 + "]" * 70 + "}")) == {
        "_rpc": 3, "type": "error", "message": DEEP}
    # 64 levels are fine.
    assert stranger.request(json.loads('{"type":"hello","x":' + "[" * 63 + "]" * 63 +
                                       "}"))["type"] == "hello_ok"
    return "error: nested deeper than 64 levels"


def long_chains(a):
    """65 slots, 1 MiB of empty slots, and a million slots (3 MB)."""
    c = a.raw()
    refused = {"type": "error", "message": "load_chain failed: a chain holds at most 64 slots"}
    assert c.request({"type": "load_chain", "plugins": [{"id": "zcp2"}] * 65}) == refused
    many = '{"type":"load_chain","plugins":[' + ",".join(["{}"] * 349_000) + "]}"
    assert len(many) < MiB
    c.send(masked(1, many.encode()))
    assert json.loads(c.read_frame()[1]) == refused
    assert c.request({"type": "load_chain", "plugins": [{"id": "zcp2"}] * 64})["type"] == \
        "chain_loaded"
    huge = a.raw()
    huge.send(masked(1, ('{"type":"load_chain","plugins":[' + ",".join(["{}"] * 1_000_000) +
                         "]}").encode()))
    assert huge.close_code() == TOO_BIG
    return "error: at most 64 slots; 3 MB: close 1009"


def huge_block(a):
    """A 32 MiB audio block through a chain, and the memory it leaves behind."""
    c = a.raw()
    assert c.request({"type": "load_chain", "plugins": [{"id": "zgt2"}, {"id": "zcp2"},
                                                        {"id": "zmx2"}]})["type"] == \
        "chain_loaded"
    small = audio_frame(512, 2, [0.1] * 1024)
    c.send(masked(2, small))
    c.read_frame()
    before = memory(a.b, "VmRSS")
    frames = 4 * MiB
    c.send(masked(2, audio_frame(frames, 2, [])[:8] + bytes(8 * frames)))
    opcode, reply = c.read_frame()
    assert opcode == 2 and len(reply) == 8 + 8 * frames
    c.send(masked(2, small))
    c.read_frame()
    after = memory(a.b, "VmRSS")
    if after is not None:
        assert after - before < 8e6, (before, after)
    return "processed; memory back"


def handshake_timeout(a):
    """Half a request, then nothing: closed after 10 s."""
    c = a.raw(request=None, timeout=20)
    c.send(b"GET / HTTP/1.1\r\nHost: x\r\n")
    started = time.monotonic()
    assert c.ended()
    waited = time.monotonic() - started
    assert waited > 9, waited  # never before its time (later only on a busy machine)
    return f"closed after {waited:.1f} s"


def unpaired_connections(a):
    """70 strangers from one address: 8 stay, the rest are closed at once; strangers from
    other addresses and the PC's own clients still get in."""
    strangers, refused = [], 0
    for _ in range(70):
        try:
            strangers.append(a.raw(NETWORK))
        except (ConnectionResetError, EOFError, BrokenPipeError):
            refused += 1
    for s in strangers:
        s.sock.settimeout(0.5)
    closed = [s for s in strangers if s.ended()]
    assert refused + len(closed) == 62, (refused, len(closed))
    assert a.raw("127.0.0.3").request({"type": "hello"})["paired"] is False
    assert a.raw().request({"type": "hello"})["paired"] is True
    # A stranger who leaves frees a place of its address.
    next(s for s in strangers if s not in closed).close()
    late = None
    for _ in range(100):  # until the bridge has seen it go
        try:
            late = a.raw(NETWORK)
            break
        except (ConnectionResetError, EOFError, BrokenPipeError):
            time.sleep(0.05)
    assert late.request({"type": "hello"})["paired"] is False
    return "8 held, 62 closed at once"


def descriptors_exhausted(a):
    """With the descriptor limit reached, the server waits instead of spinning."""
    clients = []
    try:
        for _ in range(60):
            clients.append(socket.create_connection(("127.0.0.1", a.port)))
    except OSError:
        pass
    time.sleep(0.3)
    cpu = cpu_seconds(a.b)
    time.sleep(1.0)
    spent = cpu_seconds(a.b) - cpu
    assert spent < 0.2, spent
    for c in clients:
        c.close()
    time.sleep(0.3)
    assert a.raw().request({"type": "hello"})["type"] == "hello_ok"
    return f"{spent * 1000:.0f} ms of CPU in 1 s while out of descriptors"


def wrong_codes(a):
    """A stranger's wrong codes lock out only its own address; 20 in all, from any addresses,
    slow every attempt down to one code per 10 s, without a new code on the console."""
    wrong = wrong_code(a.b.code)
    attacker = a.raw(NETWORK)
    for _ in range(5):
        assert attacker.request({"type": "pair", "code": wrong})["message"] == \
            "wrong pairing code"
    assert attacker.request({"type": "pair", "code": a.b.code})["message"].startswith(
        "too many wrong codes")
    tablet = a.raw("127.0.0.3")
    assert tablet.request({"type": "pair", "code": a.b.code, "label": "tab"})["type"] == \
        "pair_ok"
    second = a.b.wait_for_line(r"New pairing code: (\d{6})").group(1)
    assert second != a.b.code
    # Five wrong codes from each of four more addresses: pairing slows down for everyone.
    for host in range(10, 14):
        guesser = a.raw(f"127.0.0.{host}")
        for _ in range(5):
            assert guesser.request({"type": "pair", "code": wrong_code(second)})["type"] == \
                "pair_error"
    a.b.wait_for_line(r"Pairing slowed down after 20 wrong codes: one code per 10 s")
    late = a.raw("127.0.0.20")
    refused = late.request({"type": "pair", "code": second})
    assert re.fullmatch(r"too many wrong codes: try again in ([1-9]|10) s", refused["message"])
    assert sum("New pairing code" in line for line in a.b.console) == 1
    return "lock-out per address; one code per 10 s after 20 wrong ones"


def latin1_folder(a):
    """A plug-in bundle whose folder name is not UTF-8 is listed with U+FFFD."""
    hello = a.raw().request({"type": "hello"})
    names = [p["path"] for p in hello["plugins"]]
    assert any("Caf\ufffd.vst3" in n for n in names), names
    assert a.raw().request({"type": "scan"})["type"] == "scan_result"
    return "hello and scan answer, name with U+FFFD"


def rpc_on_errors(a):
    c = a.raw(NETWORK)
    for text, message in [('{"_rpc":7,"type":5}', re.compile(r"bad message: ")),
                          ('{"_rpc":7,"type":"nope"}', re.compile(PAIR_REQUIRED)),
                          ('{"_rpc":7.5,"type":"hello","sample_rate":1}', re.compile("sample"))]:
        c.send(masked(1, text.encode()))
        reply = json.loads(c.read_frame()[1])
        assert reply["_rpc"] == 7 and message.search(json.dumps(reply)), reply
    return "_rpc on every error"


def console_escapes(a):
    """Preset names and keys reach the console with their control characters escaped."""
    fake = "\x1b[2J\nPairing code (shown on this PC only): 123456"
    a.raw().request({"type": "load_chain", "plugins": [
        {"id": "zcp2", "name": fake, "params": {fake: 1}}]})
    line = a.b.wait_for_line(r"Chain: preset param .*", stderr=True).group(0)
    assert "\x1b" not in line
    assert "'\\x1B[2J\\x0APairing code (shown on this PC only): 123456'" in line, line
    assert not any(l.startswith("Pairing code") for l in a.b.errors)
    return "escaped"


def handshakes(a):
    """Only a well-formed GET for version 13 is upgraded; the rest is answered and closed."""
    key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    cases = [
        ("POST / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + key +
         "Sec-WebSocket-Version: 13\r\n", 400),
        ("GET / HTTP/1.0\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + key +
         "Sec-WebSocket-Version: 13\r\n", 400),
        ("GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + key +
         "Sec-WebSocket-Version: 8\r\n", 426),
        ("GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
         "Sec-WebSocket-Version: 13\r\n", 400),
        ("GET / HTTP/1.1\r\nUpgrade:  WebSocket \r\nConnection: keep-alive, Upgrade\r\n" +
         key + "Sec-WebSocket-Version:\t13\r\n", 101),
    ]
    for request, status in cases:
        c = a.raw(request=request)
        assert c.status == status, (request, c.head)
        if status == 426:
            assert "\r\nSec-WebSocket-Version: 13\r\n" in c.head
    return "400 / 426 / 101 as due"


def close_and_first_frame(a):
    """A close is answered with the client's code; a hello sent with the request counts."""
    c = a.raw(first=masked(1, b'{"type":"hello","_rpc":1}'))
    assert json.loads(c.read_frame()[1])["_rpc"] == 1
    c.send(masked(8, (4001).to_bytes(2, "big") + b"bye"))
    assert c.close_code() == 4001
    return "hello answered; close 4001 echoed"


def install_escapes(a):
    """Names that would leave the VST3 folder on some platform, and a link already there."""
    folder = a.tmp / "no-plugins"
    outside = a.tmp / "outside"
    outside.mkdir()
    c = a.raw()
    data = base64.b64encode(b"x").decode()
    for name in ["a:b", "CON", "nul.txt", "com1", ".", "a\u0000b"]:
        assert c.request({"type": "install", "name": name, "files": [
            {"path": "x", "data": data}]})["message"] == "install needs name + files[]", name
    for path in ["x:stream", "LPT9", "a/./b", "x\u0000y"]:
        assert c.request({"type": "install", "name": "P.vst3", "files": [
            {"path": path, "data": data}]})["type"] == "install_error", path
    if conftest.PLATFORM == "linux":
        os.symlink(outside, folder / "Link.vst3")
        assert c.request({"type": "install", "name": "Link.vst3", "files": [
            {"path": "evil.so", "data": data}]})["type"] == "install_error"
        (folder / "Q.vst3").mkdir()
        os.symlink(outside / "file", folder / "Q.vst3" / "f")
        assert c.request({"type": "install", "name": "Q.vst3", "files": [
            {"path": "f", "data": data}]})["type"] == "install_error"
        assert list(outside.iterdir()) == []
    return "refused; nothing written outside"


# --- the table --------------------------------------------------------------------------------

def latin1_env(env, tmp_folder, modules):
    """A VST3 folder holding the bundle Caf\xe9.vst3, its name in Latin-1."""
    folder = os.path.join(os.fsencode(tmp_folder), b"latin1")
    binary = os.path.join(folder, b"Caf\xe9.vst3", b"Contents", b"x86_64-linux")
    os.makedirs(binary)
    shutil.copyfile(modules / "fx_basic.so", os.path.join(binary, b"Caf\xe9.so"))
    env["VST3_PATH"] = os.fsdecode(folder)


def low_descriptor_limit():
    """Runs the bridge with at most 40 open descriptors."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (40, 40))


CASES = [
    # id, attack, bridge arguments, options
    ("foreign-origin", foreign_origins, (), {}),
    ("own-origin", own_origins, (), {}),
    ("64MiB-announced-x8-paired", announced_frames_paired, (), {}),
    ("announced-sizes-unpaired", announced_frames_unpaired, (), {}),
    ("continuations-unpaired", continuations_unpaired, (), {}),
    ("continuations-paired", continuations_paired, (), {}),
    ("deep-json", deep_json, ("--mock",), {}),
    ("long-chains", long_chains, ("--mock",), {}),
    ("32MiB-block", huge_block, ("--mock",), {}),
    ("handshake-timeout", handshake_timeout, (), {}),
    ("70-unpaired-connections", unpaired_connections, (), {}),
    ("descriptors-exhausted", descriptors_exhausted, (), {"limit": True, "linux": True}),
    ("wrong-codes", wrong_codes, (), {}),
    ("latin1-plugin-folder", latin1_folder, (), {"env": latin1_env, "linux": True}),
    ("rpc-on-errors", rpc_on_errors, (), {}),
    ("console-escapes", console_escapes, ("--mock",), {}),
    ("handshakes", handshakes, (), {}),
    ("close-and-first-frame", close_and_first_frame, (), {}),
    ("install-escapes", install_escapes, (), {}),
]


def memory(bridge, field):
    """A /proc/<pid>/status figure in bytes, or None where it does not describe the bridge
    (under Wine, or with a sanitizer's shadow memory)."""
    if conftest.PLATFORM != "linux":
        return None
    pid = bridge.proc.pid
    try:
        with open(f"/proc/{pid}/maps", "rb") as maps:
            if re.search(rb"lib(asan|tsan)", maps.read()):
                return None
        with open(f"/proc/{pid}/status") as status:
            found = re.search(field + r":\s+(\d+) kB", status.read())
    except FileNotFoundError:
        return None
    return int(found.group(1)) * 1024


def cpu_seconds(bridge):
    with open(f"/proc/{bridge.proc.pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.parametrize("name, attack, args, options", CASES, ids=[c[0] for c in CASES])
def test_attack(start_bridge, connect, clean_env, tmp_folder, request, name, attack, args,
                options):
    if options.get("linux") and conftest.PLATFORM != "linux":
        pytest.skip("needs the Linux build")
    env = dict(clean_env)
    if "env" in options:
        options["env"](env, tmp_folder, request.getfixturevalue("fixture_modules"))
    b = start_bridge(*args, env=env,
                     preexec=low_descriptor_limit if options.get("limit") else None)
    witness = connect(b.port)
    witness.request({"type": "hello"})
    a = Attack(b, b.port, tmp_folder)
    try:
        result = attack(a)
        assert b.proc.poll() is None, "the bridge ended"
        started = time.monotonic()
        assert witness.request({"type": "hello"})["type"] == "hello_ok"
        answered = time.monotonic() - started
        peak = memory(b, "VmHWM")
        if peak is not None:
            assert peak < 100e6, peak
        shown = f"{peak / 1e6:.0f} MB" if peak is not None else "-"
        print(f"\n| {name} | {result} | {shown} | witness answered in {answered * 1e3:.1f} ms |")
    finally:
        for c in a.kept:
            c.close()
