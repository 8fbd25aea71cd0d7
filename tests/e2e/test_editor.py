"""Plug-in editor windows opened through the real program, on an X server of the test's own."""

import os
import re
import signal
import socket
import struct
import subprocess
import time

import pytest

from conftest import install_bundle

ZAM = "/usr/lib/vst3/ZamGateX2.vst3"


def start_xvfb(number=None, options=()):
    """Xvfb on display `number`, or on one it picks itself, with further command-line
    `options`: (process, ":N").

    It runs with -noreset: an X server resets when its last client leaves, and drops every
    client still connecting then. A plug-in host that ends with its editors is often the last
    client, just as the test connects to look at the windows."""
    read_end, write_end = os.pipe()
    where = [":" + str(number)] if number is not None else []
    try:
        proc = subprocess.Popen(
            ["Xvfb", *where, "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset",
             "-screen", "0", "1280x1024x24", *options],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except FileNotFoundError:
        pytest.skip("Xvfb is not installed")
    os.close(write_end)
    chosen = b""
    while not chosen.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            break
        chosen += chunk
    os.close(read_end)
    if not chosen.strip():
        proc.kill()
        proc.wait()
        pytest.skip("Xvfb did not start")
    return proc, ":" + chosen.decode().strip()


def stop_xvfb(proc):
    proc.terminate()
    proc.wait(timeout=10)


@pytest.fixture
def display():
    """Xvfb on a display number it picks itself; stopped by its process id."""
    proc, name = start_xvfb()
    yield name
    stop_xvfb(proc)


def editor_windows(name):
    """Top-level windows titled "Brellow — ...", with their sizes."""
    tree = subprocess.run(["xwininfo", "-display", name, "-root", "-children"],
                          capture_output=True, text=True, check=True).stdout
    return {m.group(1): (int(m.group(2)), int(m.group(3)))
            for m in re.finditer(r'"(Brellow \u2014 [^"]*)": \([^)]*\)\s+(\d+)x(\d+)', tree)}


def editor_window_count(name, plugin):
    """How many top-level windows on display `name` are titled "Brellow — <plugin>"."""
    tree = subprocess.run(["xwininfo", "-display", name, "-root", "-children"],
                          capture_output=True, text=True, check=True).stdout
    return tree.count(f'"Brellow \u2014 {plugin}": (')


def fill_client_table(name):
    """Connects to the X server of display `name` (the X protocol's connection set-up, with no
    authorisation) until the server turns a connection away because its table of clients is
    full. Returns the sockets it holds open."""
    held = []
    for _ in range(2048):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(30)
        sock.connect(f"/tmp/.X11-unix/X{name[1:]}")
        sock.sendall(struct.pack("<BxHHHHxx", ord("l"), 11, 0, 0, 0))  # little-endian, X11.0
        status = sock.recv(1)
        if status != b"\x01":  # 0: refused ("Maximum number of clients reached")
            sock.close()
            assert status == b"\x00", status
            return held
        held.append(sock)
    raise AssertionError("the X server took every connection")


LIGHT = "FixLightEditor"
NO_EDITOR = "no editor for that slot (Linux build or built-in slot)"
CLIENT_LIMIT = ("too many editors open: at most 4 per client (loading another chain closes "
                "this client's editors)")
BRIDGE_LIMIT = "too many editors open: at most 16 on this PC for all clients together"


def light_chain(slots):
    return {"type": "load_chain", "plugins": [{"id": "zgt2", "name": LIGHT}] * slots}


def refused(message):
    return {"type": "editor_ok", "open": False, "message": message}


OPENED = {"type": "editor_ok", "open": True}

# The bridge waits 5 s for an editor's view to attach; a machine busy with other work can take
# longer. The bridge then answers "open": false, keeps that plug-in loaded for good and says so
# on standard error (before it answers). That is no fault of the bridge, so the test is skipped.
ATTACH_TIMED_OUT = r"Plug-in '.*': its editor did not open within \d+ s\."
TOO_BUSY = "an editor did not attach within the bridge's wait (a machine too busy for this test)"


def attach_timed_out(b):
    """Whether the bridge has said so far that it gave up waiting for a view to attach."""
    with b.changed:
        return any(re.fullmatch(ATTACH_TIMED_OUT, line.rstrip("\n")) for line in b.errors)


def assert_opens(c, b, slot=0):
    """Asks client `c` of bridge `b` for the editor of `slot`, which must open (or the test is
    skipped, see ATTACH_TIMED_OUT)."""
    answer = c.request({"type": "open_editor", "slot": slot}, timeout=60)
    if answer != OPENED:
        try:
            b.wait_for_line(ATTACH_TIMED_OUT, timeout=30, stderr=True)
        except AssertionError:
            pass  # no such line: the failure below is the bridge's
        else:
            pytest.skip(TOO_BUSY)
    assert answer == OPENED


def open_once_possible(c, b, refusal, slot=0):
    """Asks client `c` of bridge `b` for the editor of `slot` until it opens, while the answer is
    `refusal`: for what the bridge or the X server sets right in its own time (a closed
    client's session ending, an editor thread noticing that its server went away)."""
    deadline = time.monotonic() + 120
    while (answer := c.request({"type": "open_editor", "slot": slot}, timeout=60)) != OPENED:
        if attach_timed_out(b):
            pytest.skip(TOO_BUSY)
        assert answer == refusal
        assert time.monotonic() < deadline, answer


@pytest.mark.linux_only
def test_editors_are_limited_per_client_and_for_the_whole_bridge(
        start_bridge, connect, clean_env, tmp_folder, fixture_modules, display):
    folder = tmp_folder / "vst3"
    install_bundle(fixture_modules, folder, "Light.vst3", "fx_light_editor")
    clean_env["VST3_PATH"] = str(folder)
    clean_env["DISPLAY"] = display
    b = start_bridge(env=clean_env)
    clients = [connect(b.port) for _ in range(5)]
    for c in clients:
        assert [s["status"] for s in c.request(light_chain(5))["slots"]] == ["vst"] * 5
    first, last = clients[0], clients[4]

    # Four per client: the fifth is refused with the reason; an open one stays "no editor".
    for slot in range(4):
        assert_opens(first, b, slot)
    assert first.request({"type": "open_editor", "slot": 4}) == refused(CLIENT_LIMIT)
    assert first.request({"type": "open_editor", "slot": 0}) == refused(NO_EDITOR)
    assert first.request({"type": "open_editor", "slot": 9}) == refused(NO_EDITOR)

    # Sixteen for all clients together: the seventeenth is refused to a client that has none.
    for c in clients[1:4]:
        for slot in range(4):
            assert_opens(c, b, slot)
    assert editor_window_count(display, LIGHT) == 16
    assert last.request({"type": "open_editor", "slot": 0}) == refused(BRIDGE_LIMIT)
    assert editor_window_count(display, LIGHT) == 16

    # Another chain closes the client's editors and frees their places at once.
    first.request(light_chain(5))
    assert editor_window_count(display, LIGHT) == 12
    assert_opens(last, b, 0)
    for slot in range(3):
        assert_opens(first, b, slot)
    assert last.request({"type": "open_editor", "slot": 1}) == refused(BRIDGE_LIMIT)

    # A client that leaves frees its places once its session has ended, which the bridge
    # does after it answered the close: asked again until then.
    clients[1].close()
    open_once_possible(last, b, refused(BRIDGE_LIMIT), slot=1)
    assert editor_window_count(display, LIGHT) == 13
    assert b.stop() == 0


@pytest.mark.linux_only
def test_a_display_that_turns_the_editor_away(start_bridge, connect, clean_env, tmp_folder,
                                              fixture_modules):
    folder = tmp_folder / "vst3"
    install_bundle(fixture_modules, folder, "Light.vst3", "fx_light_editor")
    clean_env["VST3_PATH"] = str(folder)
    server, name = start_xvfb(options=["-maxclients", "64"])
    held = []
    try:
        clean_env["DISPLAY"] = name
        b = start_bridge(env=clean_env)
        c = connect(b.port)
        c.request(light_chain(1))
        held = fill_client_table(name)
        assert c.request({"type": "open_editor"}) == refused(NO_EDITOR)
        assert c.request({"type": "status"})["type"] == "status"  # the bridge carries on

        # Once the server has room again (it notices the closed connections in its own
        # time), a request connects anew.
        for sock in held:
            sock.close()
        open_once_possible(c, b, refused(NO_EDITOR))
        assert editor_window_count(name, LIGHT) == 1
        assert b.stop() == 0
    finally:
        for sock in held:
            sock.close()
        stop_xvfb(server)


@pytest.mark.linux_only
@pytest.mark.skipif(not os.path.exists(ZAM), reason="zam-plugins not installed")
def test_editors_of_real_plugins_open_once_and_close_with_their_chain(start_bridge, connect,
                                                                      clean_env, display):
    clean_env["VST3_PATH"] = "/usr/lib/vst3"
    clean_env["DISPLAY"] = display
    # The plug-ins' editors draw with OpenGL, whose driver (Mesa's) they load and unload
    # themselves: its leaks cannot be told apart once it is gone, so a sanitizer build does not
    # look for leaks in this run. The host's editor code is leak-checked with the fixture
    # plug-ins' editors in the unit tests.
    clean_env["ASAN_OPTIONS"] = clean_env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    b = start_bridge(env=clean_env)
    c = connect(b.port)
    loaded = c.request({"type": "load_chain", "plugins": [
        {"id": "zgt2", "name": "ZamGateX2"}, {"id": "zmdq", "name": "ZamDynamicEQ"},
        {"id": "zcp2", "name": "Not Installed"}]}, timeout=120)
    assert [s["status"] for s in loaded["slots"]] == ["vst", "vst", "builtin"]
    no = refused(NO_EDITOR)

    assert_opens(c, b, 0)
    assert editor_windows(display) == {"Brellow \u2014 ZamGateX2": (644, 107)}
    assert c.request({"type": "open_editor", "slot": 0}) == no  # already open
    assert c.request({"type": "open_editor", "slot": 2}) == no  # a built-in
    assert_opens(c, b, 1)
    assert editor_windows(display) == {"Brellow \u2014 ZamGateX2": (644, 107),
                                       "Brellow \u2014 ZamDynamicEQ": (590, 339)}
    # Audio still flows while the editors run.
    c.send(b"\x00\x02\x00\x00\x02\x00\x00\x00" + b"\x00" * 4096)
    assert len(c.recv()) == 8 + 4096

    # Another chain takes the old one's editors down with it.
    c.request({"type": "load_chain", "plugins": [{"id": "zgt2"}]})
    assert editor_windows(display) == {}
    assert b.stop() == 0


@pytest.mark.linux_only
@pytest.mark.skipif(not os.path.exists(ZAM), reason="zam-plugins not installed")
def test_parameter_changes_while_a_real_editor_is_open(start_bridge, connect, clean_env,
                                                       display):
    """The client's thread sets the gate's parameters and streams through it while the editor
    thread runs its view: every controller call goes through the editor thread (the
    ThreadSanitizer stage runs this too)."""
    clean_env["VST3_PATH"] = "/usr/lib/vst3"
    clean_env["DISPLAY"] = display
    clean_env["ASAN_OPTIONS"] = clean_env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"  # Mesa
    b = start_bridge(env=clean_env)
    c = connect(b.port)
    c.request({"type": "load_chain", "plugins": [{"id": "zgt2", "name": "ZamGateX2"}]},
              timeout=120)
    assert_opens(c, b)
    block = b"\x00\x02\x00\x00\x02\x00\x00\x00" + b"\x00" * 4096
    for i in range(100):
        threshold = -60 + i % 50
        assert c.request({"type": "set_param", "slot": 0, "symbol": "Threshold",
                          "value": threshold})["type"] == "param_ok"
        c.send(block)
        assert len(c.recv()) == len(block)
    assert b.stop() == 0


@pytest.mark.linux_only
def test_without_a_display_the_editor_does_not_open(start_bridge, connect, clean_env):
    if not os.path.exists(ZAM):
        pytest.skip("zam-plugins not installed")
    clean_env["VST3_PATH"] = "/usr/lib/vst3"
    clean_env.pop("DISPLAY", None)
    b = start_bridge(env=clean_env)
    c = connect(b.port)
    c.request({"type": "load_chain", "plugins": [{"id": "zgt2", "name": "ZamGateX2"}]})
    assert c.request({"type": "open_editor"})["open"] is False


@pytest.mark.linux_only
def test_an_x_server_that_goes_away_under_an_open_editor(start_bridge, connect, clean_env,
                                                        tmp_folder, fixture_modules):
    folder = tmp_folder / "vst3"
    install_bundle(fixture_modules, folder, "Host.vst3", "fx_host")
    clean_env["VST3_PATH"] = str(folder)
    server, name = start_xvfb()
    clean_env["DISPLAY"] = name
    try:
        b = start_bridge(env=clean_env)
        c = connect(b.port)
        c.request({"type": "load_chain", "plugins": [{"id": "zgt2", "name": "FixEditor"}]})
        assert_opens(c, b)
        stop_xvfb(server)  # the server goes away; the bridge stays
        # Whether or not the editor thread has noticed yet, there is nothing to open it on.
        assert c.request({"type": "open_editor"}) == refused(NO_EDITOR)
        server, _ = start_xvfb(int(name[1:]))  # back on the same display
        open_once_possible(c, b, refused(NO_EDITOR))
        assert editor_windows(name) == {"Brellow \u2014 FixEditor": (640, 480)}
        assert b.stop() == 0
    finally:
        stop_xvfb(server)


@pytest.mark.linux_only
@pytest.mark.skipif(not os.path.exists(ZAM), reason="zam-plugins not installed")
def test_an_x_server_that_goes_away_under_a_real_editor_costs_only_its_clients_host(
        start_bridge, connect, clean_env):
    """A zam editor's own X connection ends its process when the server goes: that is the
    client's plug-in host, which starts again without editors; every block is answered, and a
    second client streaming meanwhile sees nothing."""
    clean_env["VST3_PATH"] = "/usr/lib/vst3"
    clean_env["ASAN_OPTIONS"] = clean_env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"  # Mesa
    server, name = start_xvfb()
    clean_env["DISPLAY"] = name
    try:
        b = start_bridge(env=clean_env)
        other = connect(b.port)
        other.request({"type": "load_chain", "plugins": [{"id": "zgt2", "name": "ZamGateX2"}]})
        c = connect(b.port)
        c.request({"type": "hello", "client": "Tab"})
        c.request({"type": "load_chain", "plugins": [{"id": "zcp2", "name": "ZamCompX2"}]})
        assert_opens(c, b)
        block = b"\x00\x02\x00\x00\x02\x00\x00\x00" + b"\x00" * 4096
        stop_xvfb(server)
        line = (r"The plug-in host of client Tab ended \(exit code 1\) outside any plug-in; its "
                r"chain starts again without its editors")
        deadline = time.monotonic() + 60
        while not any(re.fullmatch(line, l.rstrip("\n")) for l in b.errors):
            assert time.monotonic() < deadline, b.errors
            for streamer in (c, other):
                streamer.send(block)
                assert len(streamer.recv()) == len(block)
        assert [s["status"] for s in c.request({"type": "status"})["slots"]] == ["vst"]
        server, _ = start_xvfb(int(name[1:]))  # back on the same display
        open_once_possible(c, b, refused(NO_EDITOR))
        assert b.proc.poll() is None
    finally:
        stop_xvfb(server)


@pytest.mark.linux_only
def test_a_stopped_x_server_costs_open_editor_its_time_limit_and_the_host_its_editors(
        start_bridge, connect, clean_env, tmp_folder, fixture_modules):
    """A display that takes connections but never answers: open_editor gives up after the
    host's time limit for editors (5 s) with false, the client's host starts again without
    editors, and the chain keeps processing."""
    folder = tmp_folder / "vst3"
    install_bundle(fixture_modules, folder, "Light.vst3", "fx_light_editor")
    clean_env["VST3_PATH"] = str(folder)
    server, name = start_xvfb()
    clean_env["DISPLAY"] = name
    try:
        b = start_bridge(env=clean_env)
        c = connect(b.port)
        c.request({"type": "hello", "client": "Tab"})
        c.request(light_chain(1))
        server.send_signal(signal.SIGSTOP)
        started = time.monotonic()
        assert c.request({"type": "open_editor", "slot": 0}, timeout=120) == refused(NO_EDITOR)
        print(f"\nopen_editor answered false after {time.monotonic() - started:.1f} s")
        b.wait_for_line(r"The plug-in host of client Tab did not answer within 5 s outside any "
                        r"plug-in; its chain starts again without its editors", stderr=True)
        block = b"\x00\x02\x00\x00\x02\x00\x00\x00" + b"\x00" * 4096
        c.send(block)
        assert len(c.recv()) == len(block)
        assert [s["status"] for s in c.request({"type": "status"})["slots"]] == ["vst"]
    finally:
        server.send_signal(signal.SIGCONT)
        stop_xvfb(server)
