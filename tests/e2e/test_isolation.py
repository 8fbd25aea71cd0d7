"""Clients do not wait for each other: a client that stops reading, long operations and
streaming side by side, through the real program."""

import statistics
import threading
import time

from conftest import NETWORK, RawClient, audio_frame, masked


def round_trips(client, count=40):
    """Seconds per hello and per audio block, each answered before the next goes out."""
    times = []
    block = audio_frame(512, 2, [0.1] * 1024)
    for _ in range(count):
        start = time.monotonic()
        assert client.request({"type": "hello"})["type"] == "hello_ok"
        client.send(block)
        assert len(client.recv()) == len(block)
        times.append(time.monotonic() - start)
    return times


def test_a_client_that_stops_reading_holds_up_no_one_and_is_closed(start_bridge, connect):
    b = start_bridge("--mock")
    other = connect(b.port)
    other.request({"type": "load_chain", "plugins": [{"id": "zcp2"}]})
    before = round_trips(other)

    # Requests without reading: the replies fill both sides' buffers until the bridge's send
    # to this client blocks, and then its own sends do. A paired device asks for the presets,
    # whose answer is about a hundred times its request, so the bridge's send buffer is full
    # after some tens of kilobytes of requests. (With the short answer a stranger gets it takes
    # megabytes of requests first, which a slow machine under ThreadSanitizer once took over
    # 90 s to work through.) A small receive buffer keeps the kernel from growing this client's
    # window.
    tablet = RawClient(b.port, NETWORK, receive_buffer=4096)
    assert tablet.request({"type": "pair", "code": b.code, "label": "Tablet"})["type"] == "pair_ok"
    assert len(tablet.request({"type": "get_presets"})["presets"]) > 0
    flooder = tablet.sock
    flooder.setblocking(False)
    request = masked(1, b'{"type":"get_presets"}')
    stalled_since = None
    while stalled_since is None or time.monotonic() - stalled_since < 1.0:
        try:
            flooder.send(request)
            stalled_since = None
        except BlockingIOError:
            stalled_since = stalled_since or time.monotonic()
            time.sleep(0.01)

    # Answered meanwhile, not after the 10 s the bridge gives the stalled send (how fast is the
    # isolation benchmark's figure: see bench/streams --stalls).
    during = round_trips(other)
    assert max(during) < 5, (statistics.median(before), during)

    # After the bridge's send has made no progress for 10 s, it closes the connection. Reading
    # would let that send go on (on a slow machine the bridge may still be working through the
    # requests it holds), so the close is seen as it is by a peer that never reads: the bridge
    # resets the connection with the requests it left unread, and a send then fails.
    closed = False
    deadline = time.monotonic() + 90
    while not closed and time.monotonic() < deadline:
        try:
            flooder.send(request)
        except BlockingIOError:
            time.sleep(0.05)
        except (ConnectionResetError, BrokenPipeError):
            closed = True
    assert closed
    assert len(round_trips(other, 5)) == 5


def test_clients_stream_while_another_loads_chains_and_scans(start_bridge, connect, clean_env):
    b = start_bridge("--mock")
    streamers = [connect(b.port) for _ in range(3)]
    for s in streamers:
        s.request({"type": "load_chain", "plugins": [{"id": "zgt2"}, {"id": "zeq2"},
                                                     {"id": "zcp2"}, {"id": "zmx2"}]})
    worker = connect(b.port)
    failures = []

    def stream(client):
        try:
            block = audio_frame(256, 2, [0.2] * 512)
            for _ in range(60):
                client.send(block)
                if len(client.recv()) != len(block):
                    failures.append("short reply")
        except Exception as e:  # reported below, with the thread's name
            failures.append(repr(e))

    threads = [threading.Thread(target=stream, args=(s,)) for s in streamers]
    for t in threads:
        t.start()
    for i in range(5):
        loaded = worker.request({"type": "load_chain", "chain": f"c{i}",
                                 "plugins": [{"id": "zmdq", "channel": "L"}]})
        assert loaded["type"] == "chain_loaded"
        assert worker.request({"type": "scan"})["type"] == "scan_result"
        assert worker.request({"type": "selftest"})["type"] == "selftest_result"
    for t in threads:
        t.join(timeout=120)
    assert failures == []
