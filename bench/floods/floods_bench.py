"""How long a paired tablet takes to get in while unpaired connections flood the bridge:
connect, handshake, hello with its token, one 512-frame stereo block there and back. Starts
brellow-bridge itself (--mock, --port 0, a data folder of its own), pairs a tablet from
127.0.0.2, then for each flood (none; 64 idle connections from one address; 64 WebSockets from
a foreign page on the PC; 64 half-made handshakes from 8 addresses, renewed as the bridge closes
them; all three) times the tablet's way in N times and prints the median and the worst.
The target is a way in under 1 s with every flood."""

import argparse
import base64
import json
import os
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import tempfile
import threading
import time

KEY = base64.b64encode(b"brellow-floods-k").decode()


def upgrade(headers=()):
    return ("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {KEY}\r\nSec-WebSocket-Version: 13\r\n" +
            "".join(h + "\r\n" for h in headers) + "\r\n").encode()


def frame(opcode, payload):
    head = bytes([0x80 | opcode])
    n = len(payload)
    head += bytes([0x80 | n]) if n <= 125 else bytes([0x80 | 126]) + n.to_bytes(2, "big")
    return head + b"\0\0\0\0" + payload  # a zero mask leaves the payload as it is


class Conn:
    def __init__(self, port, source, request):
        self.sock = socket.socket()
        self.sock.bind((source, 0))
        self.sock.settimeout(30)
        self.sock.connect(("127.0.0.1", port))
        self.buffer = b""
        if request:
            self.sock.sendall(request)
            if b"Upgrade" in request:
                self.take_until(b"\r\n\r\n")

    def take(self, count):
        while len(self.buffer) < count:
            data = self.sock.recv(1 << 16)
            if not data:
                raise EOFError
            self.buffer += data
        out, self.buffer = self.buffer[:count], self.buffer[count:]
        return out

    def take_until(self, marker):
        while marker not in self.buffer:
            data = self.sock.recv(1 << 16)
            if not data:
                raise EOFError
            self.buffer += data
        end = self.buffer.index(marker) + len(marker)
        out, self.buffer = self.buffer[:end], self.buffer[end:]
        return out

    def read_frame(self):
        first, second = self.take(2)
        n = second & 0x7F
        if n == 126:
            n = int.from_bytes(self.take(2), "big")
        elif n == 127:
            n = int.from_bytes(self.take(8), "big")
        return first & 0x0F, self.take(n)

    def request(self, message):
        self.sock.sendall(frame(1, json.dumps(message).encode()))
        return json.loads(self.read_frame()[1])


class Flood:
    """`count` connections per source, each opened again once the bridge closes it."""

    def __init__(self, port, sources, count, request):
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.hold, args=(port, s, request), daemon=True)
                        for s in sources for _ in range(count)]
        for t in self.threads:
            t.start()

    def hold(self, port, source, request):
        while not self.stop.is_set():
            try:
                c = Conn(port, source, request)
                c.sock.settimeout(0.5)
                while not self.stop.is_set():
                    try:
                        if not c.sock.recv(4096):
                            break
                    except socket.timeout:
                        pass
                c.sock.close()
            except (OSError, EOFError):
                pass
            self.stop.wait(0.05)

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join(5)


FLOODS = [
    ("no flood", []),
    ("64 idle from one address", [(["127.0.0.3"], 64, upgrade())]),
    ("64 from a foreign page on the PC",
     [(["127.0.0.1"], 64, upgrade(["Origin: http://evil.example"]))]),
    ("64 half handshakes, 8 addresses",
     [([f"127.0.0.{10 + i}" for i in range(8)], 8, b"GET / HTTP/1.1\r\nHost: x\r\n")]),
]
FLOODS.append(("all three", [f for _, floods in FLOODS[1:] for f in floods]))


def way_in(port, token, block):
    started = time.monotonic()
    c = Conn(port, "127.0.0.2", upgrade())
    assert c.request({"type": "hello", "token": token})["paired"] is True
    c.sock.sendall(frame(2, block))
    assert c.read_frame() == (2, block)
    elapsed = time.monotonic() - started
    c.sock.close()
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--tries", type=int, default=20)
    parser.add_argument("--settle", type=float, default=2.0,
                        help="seconds each flood runs before the first try")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="brellow-floods-")
    env = dict(os.environ, VST3_PATH=folder)
    proc = subprocess.Popen([args.bridge, "--mock", "--port", "0", "--data-dir", folder],
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        console = ""
        while "Press Ctrl+C to stop." not in console:
            line = proc.stdout.readline()
            if not line:
                raise SystemExit("the bridge did not start")
            console += line
        threading.Thread(target=lambda: [None for _ in proc.stdout], daemon=True).start()
        port = int(re.search(r"Listening on port (\d+)", console).group(1))
        code = re.search(r"Pairing code \(shown on this PC only\): (\d+)", console).group(1)
        token = Conn(port, "127.0.0.2", upgrade()).request({"type": "pair", "code": code})["token"]
        block = struct.pack("<II", 512, 2) + struct.pack("<1024f", *([0.25] * 1024))
        print(f"{'flood':36} {'p50 ms':>8} {'max ms':>8}")
        for name, floods in FLOODS:
            running = [Flood(port, *f) for f in floods]
            time.sleep(args.settle)
            times = [way_in(port, token, block) for _ in range(args.tries)]
            for f in running:
                f.end()
            print(f"{name:36} {statistics.median(times) * 1e3:8.1f} {max(times) * 1e3:8.1f}",
                  flush=True)
    finally:
        proc.send_signal(signal.SIGINT)
        proc.wait(30)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
