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
import time

import websockets


SANITIZER_REPORT = re.compile(r"(AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|"
                              r"ThreadSanitizer|runtime error:)")


LISTENING = re.compile(r"Listening on port (\d+) \(all interfaces\)\n")


class BridgeProcess:
    """brellow-bridge in server mode, with a data folder of its own, on the port the system
    picks for it (read from its console) unless a test names one."""

    def __init__(self, cmd, data_dir, env, extra_args=(), port=0):
        self.data_dir = data_dir
        self.proc = subprocess.Popen(
            [*cmd, "--port", str(port), "--data-dir", str(data_dir), *extra_args],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, bufsize=1)
        self.console = []
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("bridge exited before listening: " + self.proc.stderr.read())
            self.console.append(line)
            if line == "Press Ctrl+C to stop.\n":
                break
        listening = next(LISTENING.fullmatch(l) for l in self.console if LISTENING.fullmatch(l))
        self.port = int(listening.group(1))
        assert self.port != 0
        code_line = next(l for l in self.console if l.startswith("Pairing code"))
        self.code = code_line.rsplit(" ", 1)[1].strip()

    def stop(self, timeout=10):
        """SIGINT, then the rest of the output; returns (exit code, seconds taken)."""
        if self.proc.poll() is None:
            started = time.monotonic()
            self.proc.send_signal(signal.SIGINT)
            out, err = self.proc.communicate(timeout=timeout)
            self.elapsed = time.monotonic() - started
        else:
            out, err = self.proc.communicate()
            self.elapsed = 0.0
        self.tail = out
        self.stderr = err
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


@pytest.fixture
def start_bridge(bridge_cmd, clean_env, tmp_folder):
    """Starts bridges; each is stopped with SIGINT at the end and must exit cleanly."""
    started = []

    def start(*args, env=None, data_dir=None, port=0):
        folder = data_dir or (tmp_folder / "data")
        folder.mkdir(exist_ok=True)
        b = BridgeProcess(bridge_cmd, folder, env or clean_env, args, port)
        started.append(b)
        return b

    yield start
    failures = []
    for b in started:
        if b.proc.poll() is None or not hasattr(b, "stderr"):
            code = b.stop()
            if code != 0:
                failures.append(f"exit code {code}")
        if SANITIZER_REPORT.search(b.stderr or ""):
            failures.append(b.stderr)
    assert not failures, failures


class Client:
    """A blocking WebSocket client (python3-websockets underneath). `local` is the address the
    client binds to: 127.0.0.2 makes it a client from the network."""

    def __init__(self, port, local="127.0.0.1"):
        self.loop = asyncio.new_event_loop()

        async def open_connection():  # made inside the loop, which the client binds to
            return await websockets.connect(
                f"ws://127.0.0.1:{port}", local_addr=(local, 0), compression=None,
                max_size=None, ping_interval=None)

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

    def make(port, local="127.0.0.1"):
        c = Client(port, local)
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
