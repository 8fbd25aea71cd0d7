"""Shared fixtures of the end-to-end tests: they run the real brellow-bridge program."""

import os
import shlex
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest


PLATFORM = "linux"  # set from --platform: "windows" when the program runs under Wine


def pytest_addoption(parser):
    parser.addoption("--bridge", required=True,
                     help="command that runs brellow-bridge (shell words, e.g. 'wine x.exe')")
    parser.addoption("--fixture-modules", default="",
                     help="folder of the project's fixture plug-in modules")
    parser.addoption("--platform", default="linux", choices=["linux", "windows"],
                     help="the platform the program was built for")


def pytest_configure(config):
    global PLATFORM
    PLATFORM = config.getoption("--platform")
    config.addinivalue_line(
        "markers", "linux_only: needs what only the Linux build has (VST3_PATH, the "
        "installed zam plug-ins, an X server, sanitizers)")


def pytest_collection_modifyitems(config, items):
    if config.getoption("--platform") == "linux":
        return
    skip = pytest.mark.skip(reason="runs against the Linux build only")
    for item in items:
        if "linux_only" in item.keywords:
            item.add_marker(skip)


@pytest.fixture(scope="session")
def bridge_cmd(request):
    return shlex.split(request.config.getoption("--bridge"))


@pytest.fixture(scope="session")
def fixture_modules(request):
    folder = request.config.getoption("--fixture-modules")
    if not folder:
        pytest.skip("no fixture modules given")
    return Path(folder)


@pytest.fixture
def tmp_folder():
    path = Path(tempfile.mkdtemp(prefix="brellow-e2e-"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def clean_env(tmp_folder):
    """An environment whose VST3 folders hold nothing unless a test puts plug-ins there."""
    env = dict(os.environ)
    empty = tmp_folder / "no-plugins"
    empty.mkdir()
    env["VST3_PATH"] = str(empty)
    env["HOME"] = str(tmp_folder)
    return env


def program_name(cmd):
    """The program's own name for itself (its first argument), as it prints it in its usage."""
    if PLATFORM == "windows":  # Wine hands a Windows program its Unix path as drive Z:
        return "Z:" + cmd[-1].replace("/", "\\")
    return cmd[-1]


def run_cli(cmd, *args, env=None, timeout=120):
    return subprocess.run([*cmd, *args], env=env, capture_output=True, text=True,
                          timeout=timeout)


def install_bundle(modules: Path, folder: Path, bundle_name: str, module: str) -> Path:
    """Arranges fixture module `module` as the bundle folder/bundle_name (Linux layout)."""
    bundle = folder / bundle_name
    target = bundle / "Contents" / "x86_64-linux" / (Path(bundle_name).stem + ".so")
    assert PLATFORM == "linux"
    target.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(modules / (module + ".so"), target)
    return bundle


# ---------------------------------------------------------------------------------------------
# The bridge in server mode, and WebSocket clients for it.

import asyncio
import json
import re
import signal
import socket
import struct
import threading
import time

import websockets


SANITIZER_REPORT = re.compile(r"(AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|"
                              r"ThreadSanitizer|runtime error:)")


LISTENING = re.compile(r"Listening on port (\d+) \(all interfaces\)\n")


class BridgeProcess:
    """brellow-bridge in server mode, with a data folder of its own, on the port the system
    picks for it (read from its console) unless a test names one. After the start-up block,
    threads collect what it prints; `wait_for_line` waits for a console line."""

    def __init__(self, cmd, data_dir, env, extra_args=(), port=0, preexec=None, keyboard=False):
        self.data_dir = data_dir
        self.proc = subprocess.Popen(
            [*cmd, "--port", str(port), "--data-dir", str(data_dir), *extra_args],
            env=env, stdin=subprocess.PIPE if keyboard else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, bufsize=1, errors="backslashreplace", preexec_fn=preexec)
        self.console = []
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("bridge exited before listening: " + self.proc.stderr.read())
            self.console.append(line)
            if line == "Press Ctrl+C to stop.\n":
                break
        self.started_lines = len(self.console)
        listening = next(LISTENING.fullmatch(l) for l in self.console if LISTENING.fullmatch(l))
        self.port = int(listening.group(1))
        assert self.port != 0
        code_line = next(l for l in self.console if l.startswith("Pairing code"))
        self.code = code_line.rsplit(" ", 1)[1].strip()
        self.errors = []
        self.changed = threading.Condition()
        self.readers = [threading.Thread(target=self._collect, args=(stream, lines), daemon=True)
                        for stream, lines in ((self.proc.stdout, self.console),
                                              (self.proc.stderr, self.errors))]
        for reader in self.readers:
            reader.start()

    def _collect(self, stream, lines):
        for line in stream:
            with self.changed:
                lines.append(line)
                self.changed.notify_all()

    def wait_for_line(self, pattern, timeout=10, start=None, stderr=False):
        """The first console line from index `start` (default: after the start-up block) that
        matches the regular expression `pattern`, as a match; fails after `timeout` seconds.
        With `stderr`, the lines on standard error instead (from the first)."""
        regex = re.compile(pattern)
        lines = self.errors if stderr else self.console
        index = start if start is not None else 0 if stderr else self.started_lines
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                while index < len(lines):
                    found = regex.fullmatch(lines[index].rstrip("\n"))
                    if found:
                        return found
                    index += 1
                left = deadline - time.monotonic()
                assert left > 0, f"no line matching {pattern!r}: {lines}"
                self.changed.wait(left)

    def press_enter(self):
        """The user presses Enter on the console (a bridge started with keyboard=True)."""
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()

    def stop(self, timeout=10):
        """SIGINT, then the rest of the output; returns (exit code, seconds taken)."""
        started = time.monotonic()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            self.proc.wait(timeout=timeout)
        self.elapsed = time.monotonic() - started
        for reader in self.readers:
            reader.join(timeout)
        self.tail = "".join(self.console[self.started_lines:])
        self.stderr = "".join(self.errors)
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for reader in self.readers:
            reader.join(10)


@pytest.fixture
def start_bridge(bridge_cmd, clean_env, tmp_folder):
    """Starts bridges; each is stopped with SIGINT at the end and must exit cleanly."""
    started = []

    def start(*args, env=None, data_dir=None, port=0, preexec=None, keyboard=False,
              block_limit_ms=60000):
        """`block_limit_ms`: how long a plug-in host may take over a block before it counts as
        hung. The bridge's own 1 s, only where a test hangs a plug-in: a busy machine must not
        make a healthy host look hung."""
        folder = data_dir or (tmp_folder / "data")
        folder.mkdir(exist_ok=True)
        args = (*args, "--host-block-limit-ms", str(block_limit_ms))
        b = BridgeProcess(bridge_cmd, folder, env or clean_env, args, port, preexec, keyboard)
        started.append(b)
        return b

    yield start
    failures = []
    for b in started:
        if b.proc.poll() is None or not hasattr(b, "stderr"):
            code = b.stop()
            if code != 0:
                failures.append(f"exit code {code}")
        # Shown by pytest only when the test fails.
        print(f"--- bridge on port {b.port}: console\n{''.join(b.console)}"
              f"--- standard error\n{b.stderr}")
        if SANITIZER_REPORT.search(b.stderr or ""):
            failures.append(b.stderr)
    assert not failures, failures


class Client:
    """A blocking WebSocket client (python3-websockets underneath). `local` is the address the
    client binds to: 127.0.0.2 makes it a client from the network."""

    def __init__(self, port, local="127.0.0.1", tls=None):
        """`tls`: an ssl.SSLContext, for wss:// (the server's name checked as 127.0.0.1)."""
        self.loop = asyncio.new_event_loop()

        async def open_connection():  # made inside the loop, which the client binds to
            scheme = "wss" if tls else "ws"
            return await websockets.connect(
                f"{scheme}://127.0.0.1:{port}", local_addr=(local, 0), compression=None,
                max_size=None, ping_interval=None, ssl=tls)

        self.ws = self.loop.run_until_complete(open_connection())

    def send(self, message):
        text = message if isinstance(message, (str, bytes)) else json.dumps(message)
        self.loop.run_until_complete(self.ws.send(text))

    def recv(self, timeout=30):
        return self.loop.run_until_complete(asyncio.wait_for(self.ws.recv(), timeout))

    def request(self, message, timeout=30):
        """Sends a JSON request (dict or raw text) and returns the parsed reply."""
        self.send(message)
        reply = self.recv(timeout)
        assert isinstance(reply, str), "expected a text reply"
        return json.loads(reply)

    def request_raw(self, message, timeout=30):
        self.send(message)
        return self.recv(timeout)

    def close(self):
        if not self.ws.closed:
            self.loop.run_until_complete(self.ws.close())
        self.loop.close()


@pytest.fixture
def connect():
    clients = []

    def make(port, local="127.0.0.1", tls=None):
        c = Client(port, local, tls)
        clients.append(c)
        return c

    yield make
    for c in clients:
        try:
            c.close()
        except Exception:
            pass


def audio_frame(frames, channels, samples):
    return struct.pack("<II", frames, channels) + struct.pack(f"<{len(samples)}f", *samples)


NETWORK = "127.0.0.2"  # a client bound to this address is a client from the network


def wrong_code(code):
    """A six-digit pairing code other than `code`."""
    return "100000" if code != "100000" else "100001"


# ---------------------------------------------------------------------------------------------
# A WebSocket client on a plain socket, for what a library client will not send: browser
# headers, announced sizes without the bytes, fragments, raw close codes.

UPGRADE = ("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n")


def frame_head(opcode, length, fin=True):
    """A client frame's header (masked with the key 01 02 03 04) announcing `length` bytes."""
    head = bytes([(0x80 if fin else 0) | opcode])
    if length <= 125:
        head += bytes([0x80 | length])
    elif length <= 65535:
        head += bytes([0x80 | 126]) + length.to_bytes(2, "big")
    else:
        head += bytes([0x80 | 127]) + length.to_bytes(8, "big")
    return head + b"\x01\x02\x03\x04"


def masked(opcode, payload, fin=True):
    """One whole client frame."""
    key = b"\x01\x02\x03\x04"
    mask = (key * (len(payload) // 4 + 1))[:len(payload)]
    body = (int.from_bytes(payload, "big") ^ int.from_bytes(mask, "big")).to_bytes(
        len(payload), "big") if payload else b""
    return frame_head(opcode, len(payload), fin) + body


class RawClient:
    """A connection made by hand. `headers` are extra request lines ("Origin: ..."), `first`
    bytes sent in the same write as the request; `request=None` sends nothing at all. `tls`: an
    ssl.SSLContext to speak TLS with first, checking the server's name `server_name`."""

    def __init__(self, port, local="127.0.0.1", headers=(), first=b"", request=UPGRADE,
                 receive_buffer=None, timeout=10, tls=None, server_name="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.bind((local, 0))
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", port))
        if tls:
            self.sock = tls.wrap_socket(self.sock, server_hostname=server_name)
        self.buffer = b""
        self.head = None
        if request is None:
            return
        text = request + "".join(h + "\r\n" for h in headers) + "\r\n"
        self.sock.sendall(text.encode("latin-1") + first)
        self.head = self._read_until(b"\r\n\r\n").decode("latin-1")

    @property
    def status(self):
        return int(self.head.split(" ", 2)[1]) if self.head else None

    def _read(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise EOFError
        self.buffer += data

    def _read_until(self, marker):
        while marker not in self.buffer:
            self._read()
        end = self.buffer.index(marker) + len(marker)
        found, self.buffer = self.buffer[:end], self.buffer[end:]
        return found

    def _take(self, count):
        while len(self.buffer) < count:
            self._read()
        found, self.buffer = self.buffer[:count], self.buffer[count:]
        return found

    def send(self, data):
        self.sock.sendall(data)

    def send_json(self, message):
        self.sock.sendall(masked(1, json.dumps(message).encode()))

    def read_frame(self):
        """(opcode, payload) of the next server frame; EOFError when the connection ends."""
        first, second = self._take(2)
        length = second & 0x7F
        if length == 126:
            length = int.from_bytes(self._take(2), "big")
        elif length == 127:
            length = int.from_bytes(self._take(8), "big")
        return first & 0x0F, self._take(length)

    def request(self, message):
        self.send_json(message)
        opcode, payload = self.read_frame()
        assert opcode == 1, (opcode, payload)
        return json.loads(payload)

    def close_code(self):
        """The status code of the server's close frame (skipping other frames), None when the
        connection ends without one."""
        try:
            while True:
                opcode, payload = self.read_frame()
                if opcode == 8:
                    return int.from_bytes(payload[:2], "big") if len(payload) >= 2 else 1005
        except (EOFError, ConnectionResetError):
            return None

    def ended(self):
        """True when the server has closed the connection (a close frame or the end)."""
        try:
            self.close_code()
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()
