"""Floods of unpaired connections cannot lock a paired tablet out: with each running (idle
connections from one address, WebSockets from a foreign page in the PC's browser, half-made
handshakes renewed from many addresses, and all three together), a paired tablet connects, says
hello with its token and streams. How long that takes is the floods benchmark's figure
(bench/floods); here only that it works."""

import threading

import pytest

from conftest import NETWORK, RawClient, audio_frame, masked

HALF = b"GET / HTTP/1.1\r\nHost: x\r\n"


class Flood:
    """Connections held open by a thread of their own until stop(); a closed one is opened
    again (a renewed half handshake)."""

    def __init__(self, port, sources, per_source, opener):
        self.port = port
        self.stopping = threading.Event()
        self.conns = []
        self.tried = 0  # first attempts made
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._hold, args=(s, opener), daemon=True)
                        for s in sources for _ in range(per_source)]
        for t in self.threads:
            t.start()

    def _hold(self, source, opener):
        first = True
        while not self.stopping.is_set():
            try:
                c = opener(self.port, source)
            except (OSError, EOFError):  # refused at once
                c = None
            if first:
                with self.lock:
                    self.tried += 1
                first = False
            if c:
                self.conns.append(c)
                c.sock.settimeout(0.5)
                while not self.stopping.is_set():  # until the bridge closes it
                    try:
                        if not c.sock.recv(4096):
                            break
                    except TimeoutError:
                        continue
                    except OSError:
                        break
            self.stopping.wait(0.2)

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(10)
        for c in self.conns:
            c.close()


def idle(port, source):
    return RawClient(port, source)


def foreign_page(port, source):
    return RawClient(port, source, headers=["Origin: http://evil.example"])


def half_handshake(port, source):
    c = RawClient(port, source, request=None)
    c.send(HALF)
    return c


FLOODS = {
    "idle-from-one-address": [(["127.0.0.3"], 64, idle)],
    "foreign-page-on-the-pc": [(["127.0.0.1"], 64, foreign_page)],
    "half-handshakes-from-8-addresses": [
        ([f"127.0.0.{10 + i}" for i in range(8)], 8, half_handshake)],
}
FLOODS["all-three"] = [f for floods in FLOODS.values() for f in floods]


@pytest.mark.parametrize("name", list(FLOODS))
def test_a_paired_tablet_gets_in_during_a_flood(start_bridge, name):
    b = start_bridge("--mock")
    token = RawClient(b.port, NETWORK).request({"type": "pair", "code": b.code})["token"]
    floods = [Flood(b.port, *f) for f in FLOODS[name]]
    try:
        # Once the flood holds every place it can get, the tablet still gets in.
        for f in floods:
            while f.tried < len(f.threads):
                f.stopping.wait(0.05)
        for _ in range(3):
            tablet = RawClient(b.port, NETWORK)
            hello = tablet.request({"type": "hello", "token": token})
            assert hello["paired"] is True
            block = audio_frame(512, 2, [0.25] * 1024)
            tablet.send(masked(2, block))
            assert tablet.read_frame() == (2, block)
            tablet.close()
        assert b.proc.poll() is None
    finally:
        for f in floods:
            f.stop()
