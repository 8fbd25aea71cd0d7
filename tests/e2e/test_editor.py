"""Plug-in editor windows opened through the real program, on an X server of the test's own."""

import os
import re
import subprocess
import time

import pytest

from conftest import install_bundle

ZAM = "/usr/lib/vst3/ZamGateX2.vst3"


def start_xvfb(number=None):
    """Xvfb on display `number`, or on one it picks itself: (process, ":N")."""
    read_end, write_end = os.pipe()
    where = [":" + str(number)] if number is not None else []
    try:
        proc = subprocess.Popen(
            ["Xvfb", *where, "-displayfd", str(write_end), "-nolisten", "tcp",
             "-screen", "0", "1280x1024x24"],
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
    no = {"type": "editor_ok", "open": False,
          "message": "no editor for that slot (Linux build or built-in slot)"}

    assert c.request({"type": "open_editor", "slot": 0}) == {"type": "editor_ok", "open": True}
    assert editor_windows(display) == {"Brellow \u2014 ZamGateX2": (644, 107)}
    assert c.request({"type": "open_editor", "slot": 0}) == no  # already open
    assert c.request({"type": "open_editor", "slot": 2}) == no  # a built-in
    assert c.request({"type": "open_editor", "slot": 1})["open"] is True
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
    assert c.request({"type": "open_editor"})["open"] is True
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
        assert c.request({"type": "open_editor"})["open"] is True
        stop_xvfb(server)  # the server goes away; the bridge stays
        time.sleep(0.5)
        assert c.request({"type": "open_editor"})["open"] is False
        server, _ = start_xvfb(int(name[1:]))  # back on the same display
        assert c.request({"type": "open_editor"})["open"] is True
        assert editor_windows(name) == {"Brellow \u2014 FixEditor": (640, 480)}
        assert b.stop() == 0
    finally:
        stop_xvfb(server)
