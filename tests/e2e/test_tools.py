"""The tool messages through the real program: scan, selftest, open_editor and install."""

import base64
import re
from pathlib import Path

import pytest

from conftest import audio_frame, install_bundle


def module_bytes(fixture_modules, name):
    return (fixture_modules / (name + ".so")).read_bytes()


def b64_lines(data, width=76):
    text = base64.b64encode(data).decode()
    return "\n".join(text[i:i + width] for i in range(0, len(text), width))


@pytest.fixture
def vst3_env(clean_env, tmp_folder):
    """VST3_PATH names one folder of the test's own (the first install target) and HOME another."""
    folder = tmp_folder / "vst3"
    folder.mkdir()
    clean_env["VST3_PATH"] = str(folder)
    clean_env["HOME"] = str(tmp_folder / "home")
    return clean_env, folder


@pytest.fixture
def vst3_bridge(start_bridge, connect, vst3_env):
    """A bridge started in vst3_env, a client connected to it, and the first VST3 folder."""
    env, folder = vst3_env
    b = start_bridge(env=env)
    return b, connect(b.port), folder


def all_files(root):
    return sorted(str(p.relative_to(root)) for p in Path(root).rglob("*") if p.is_file())


@pytest.mark.linux_only
def test_scan_lists_new_bundles_and_hello_follows(vst3_bridge, connect, fixture_modules):
    b, c, folder = vst3_bridge
    assert c.request({"type": "scan", "_rpc": 9}) == {"_rpc": 9, "type": "scan_result",
                                                      "plugins": []}
    bundle = install_bundle(fixture_modules, folder, "Basic.vst3", "fx_basic")
    listed = [{"name": "FixBasic", "path": str(bundle)}]
    assert c.request({"type": "scan"})["plugins"] == listed
    assert connect(b.port).request({"type": "hello"})["plugins"] == listed


@pytest.mark.linux_only
def test_install_writes_the_bundle_rescans_and_loads_it(vst3_bridge, fixture_modules):
    _, c, folder = vst3_bridge
    data = module_bytes(fixture_modules, "fx_host")
    # In pieces of 256 KiB, as a large module must go: only the last message rescans.
    piece = 256 * 1024
    for at in range(0, len(data), piece):
        last = at + piece >= len(data)
        reply = c.request({"type": "install", "name": "Host.vst3", "more": not last, "files": [
            {"path": "Contents\\x86_64-linux/Host.so", "data": b64_lines(data[at:at + piece]),
             "append": at > 0}]})
        assert reply == {"type": "install_ok", "name": "Host.vst3",
                         "path": f"{folder}/Host.vst3"}
        if not last:  # neither there nor listed before its last piece
            assert not (folder / "Host.vst3/Contents/x86_64-linux/Host.so").exists()
            assert "FixGain" not in [p["name"] for p in c.request({"type": "hello"})["plugins"]]
    assert (folder / "Host.vst3/Contents/x86_64-linux/Host.so").read_bytes() == data
    assert all_files(folder) == ["Host.vst3/Contents/x86_64-linux/Host.so"]
    names = [p["name"] for p in c.request({"type": "hello"})["plugins"]]
    assert "FixGain" in names
    loaded = c.request({"type": "load_chain", "plugins": [{"id": "zgt2", "name": "FixGain"}]})
    assert loaded["mode"] == "vst" and loaded["slots"][0]["status"] == "vst"


@pytest.mark.linux_only
def test_reinstalling_the_module_a_chain_runs_keeps_the_bridge_processing(
        start_bridge, connect, vst3_env, fixture_modules):
    env, folder = vst3_env
    bundle = install_bundle(fixture_modules, folder, "Host.vst3", "fx_host")
    module = bundle / "Contents/x86_64-linux/Host.so"
    b = start_bridge(env=env)
    c = connect(b.port)
    loaded = c.request({"type": "load_chain", "plugins": [
        {"id": "zgt2", "name": "FixGain", "params": {"Gain": 2}}]})
    assert loaded["slots"][0]["status"] == "vst"

    def blocks_come_back_doubled():
        for _ in range(4):
            c.send(audio_frame(64, 2, [0.25] * 128))
            assert c.recv() == audio_frame(64, 2, [0.5] * 128)

    blocks_come_back_doubled()
    data = module_bytes(fixture_modules, "fx_host")
    first = module.stat()
    # The same file again, in pieces: the module the chain runs stays whole in between (its
    # code lies far beyond the first piece) and is replaced, not written over, after the last.
    starts = [0, 4096] + list(range(4096 + 256 * 1024, len(data), 256 * 1024))
    for at, end in zip(starts, starts[1:] + [len(data)]):
        last = end == len(data)
        reply = c.request({"type": "install", "name": "Host.vst3", "more": not last, "files": [
            {"path": "Contents/x86_64-linux/Host.so", "data": b64_lines(data[at:end]),
             "append": at > 0}]})
        assert reply["type"] == "install_ok"
        if not last:
            assert module.read_bytes() == data and module.stat().st_ino == first.st_ino
        blocks_come_back_doubled()
    assert module.read_bytes() == data and module.stat().st_ino != first.st_ino
    assert all_files(bundle) == ["Contents/x86_64-linux/Host.so"]
    assert "FixGain" in [p["name"] for p in c.request({"type": "hello"})["plugins"]]
    assert b.stop() == 0


def plugin_set(plugins):
    return sorted((p["name"], p["path"]) for p in plugins)


@pytest.mark.parametrize("module, reason", [
    ("fx_entry_crash", "the module crashed (signal 4)"),
    ("fx_entry_throw", "the module threw an exception: fixture entry failed"),
])
@pytest.mark.linux_only
def test_a_bad_module_installed_is_skipped_by_every_scan_and_restart(
        start_bridge, connect, vst3_env, fixture_modules, module, reason):
    env, folder = vst3_env
    basic = install_bundle(fixture_modules, folder, "Basic.vst3", "fx_basic")
    noisy = install_bundle(fixture_modules, folder, "Noisy.vst3", "fx_entry_noisy")
    listed = [("FixBasic", str(basic)), ("FixNoisy", str(noisy))]
    b = start_bridge(env=env)
    c = connect(b.port)
    assert plugin_set(c.request({"type": "hello"})["plugins"]) == listed

    reply = c.request({"type": "install", "name": "Bad.vst3", "files": [
        {"path": "Contents/x86_64-linux/Bad.so",
         "data": b64_lines(module_bytes(fixture_modules, module))}]})
    assert reply["type"] == "install_ok"
    assert plugin_set(c.request({"type": "scan"})["plugins"]) == listed
    assert plugin_set(connect(b.port).request({"type": "hello"})["plugins"]) == listed
    assert b.stop() == 0
    skipped = f"Scan: skipped {folder / 'Bad.vst3'}: {reason}"
    # Once for the install's rescan, once for "scan"; the noisy module's lines nowhere.
    assert [l for l in b.stderr.splitlines() if l.startswith("Scan: ")] == [skipped, skipped]
    assert "fx_entry_noisy" not in b.stderr + "".join(b.console)

    again = start_bridge(env=env)
    assert "Plugins found: 2\n" in again.console
    assert again.wait_for_line(re.escape(skipped), stderr=True)
    assert plugin_set(connect(again.port).request({"type": "hello"})["plugins"]) == listed


@pytest.mark.linux_only
def test_install_falls_back_to_home_when_the_first_target_is_not_writable(
        start_bridge, connect, clean_env, tmp_folder):
    blocker = tmp_folder / "a-file"
    blocker.write_text("not a folder")
    clean_env["VST3_PATH"] = str(blocker / "vst3")  # below a regular file: never writable
    clean_env["HOME"] = str(tmp_folder / "home")
    b = start_bridge(env=clean_env)
    reply = connect(b.port).request({"type": "install", "name": "X.vst3", "files": [
        {"path": "readme.txt", "data": base64.b64encode(b"hello").decode()}]})
    home_target = tmp_folder / "home" / ".vst3"
    assert reply == {"type": "install_ok", "name": "X.vst3", "path": f"{home_target}/X.vst3"}
    assert (home_target / "X.vst3" / "readme.txt").read_bytes() == b"hello"


@pytest.mark.parametrize("message", [
    {"type": "install", "files": []},
    {"type": "install", "name": "", "files": []},
    {"type": "install", "name": "X.vst3"},
    {"type": "install", "name": "X.vst3", "files": {"path": "a"}},
    {"type": "install", "name": "..", "files": []},
    {"type": "install", "name": "a/../../b", "files": []},
    {"type": "install", "name": "a\\..\\..\\b", "files": []},
    {"type": "install", "name": "C:\\Windows", "files": []},
    {"type": "install", "name": "c:evil", "files": []},
    {"type": "install", "name": "/etc", "files": []},
    {"type": "install", "name": "\\server", "files": []},
])
def test_install_refuses_names_that_leave_the_target(vst3_bridge, message):
    _, c, folder = vst3_bridge
    assert c.request(message) == {"type": "error", "message": "install needs name + files[]"}
    assert all_files(folder) == []


GOOD = base64.b64encode(b"data").decode()


@pytest.mark.parametrize("files", [
    [{"path": "../evil.dll", "data": GOOD}],
    [{"path": "a\\..\\..\\evil.dll", "data": GOOD}],
    [{"path": "a..b.dll", "data": GOOD}],
    [{"path": "/abs.dll", "data": GOOD}],
    [{"path": "\\abs.dll", "data": GOOD}],
    [{"path": "C:/abs.dll", "data": GOOD}],
    [{"path": "", "data": GOOD}],
    [{"data": GOOD}],
    [{"path": "x.dll", "data": ""}],
    [{"path": "x.dll", "data": "===="}],
    [{"path": "x.dll"}],
])
@pytest.mark.linux_only
def test_install_errors_write_nothing_outside_the_target(vst3_bridge, tmp_folder, files):
    _, c, folder = vst3_bridge
    reply = c.request({"type": "install", "name": "P.vst3",
                       "files": [{"path": "ok.txt", "data": GOOD}] + files})
    assert reply == {"type": "install_error", "message": "could not write the plugin files"}
    # Nothing of the failed install lands, not even its earlier element, nor anywhere else
    # (the bridge's own certificates aside).
    assert [f for f in all_files(tmp_folder) if not f.startswith("data/tls/")] == []


@pytest.mark.linux_only
def test_install_of_no_files_rescans_and_a_failed_write_is_an_error(vst3_bridge):
    _, c, folder = vst3_bridge
    assert c.request({"type": "install", "name": "Empty.vst3", "files": []})["type"] == \
        "install_ok"
    assert c.request({"type": "install", "name": "P", "files": [5]})["message"].startswith(
        "bad message: ")
    (folder / "Taken" / "disk.bin").mkdir(parents=True)  # a folder where the file goes
    assert c.request({"type": "install", "name": "Taken", "files": [
        {"path": "disk.bin", "data": GOOD}]})["type"] == "install_error"
    (folder / "Dir" / "taken").mkdir(parents=True)  # a folder where the file should go
    assert c.request({"type": "install", "name": "Dir", "files": [
        {"path": "taken", "data": GOOD}]})["type"] == "install_error"


def test_selftest_needs_a_chain_and_runs_on_the_clients_own(start_bridge, connect):
    b = start_bridge("--mock")
    c = connect(b.port)
    assert c.request({"type": "selftest"}) == {"type": "error",
                                               "message": "selftest needs a loaded chain first"}
    c.request({"type": "load_chain", "chain": "podcast", "plugins": [
        {"id": "zgt2", "params": {"Threshold": -40}}, {"id": "zcp2", "params": {"Makeup": 3}},
        {"id": "zmx2", "params": {"Threshold": -1}}]})
    reply = c.request({"type": "selftest", "_rpc": 2}, timeout=120)
    assert reply["_rpc"] == 2 and reply["type"] == "selftest_result"
    result = reply["result"]
    assert [check["name"] for check in result["checks"]] == [
        "load", "signal", "gate", "limiter", "loudness", "cpu"]
    assert result["passed"] == all(check["passed"] for check in result["checks"])
    assert set(result) == {"checks", "passed"}


@pytest.mark.parametrize("message", [
    {"type": "open_editor"},
    {"type": "open_editor", "slot": 0},
    {"type": "open_editor", "slot": -1},
    {"type": "open_editor", "slot": 7},
])
def test_open_editor_on_built_in_slots_answers_false(start_bridge, connect, message):
    b = start_bridge("--mock")
    c = connect(b.port)
    no = {"type": "editor_ok", "open": False,
          "message": "no editor for that slot (Linux build or built-in slot)"}
    assert c.request(message) == no  # no chain yet
    c.request({"type": "load_chain", "plugins": [{"id": "zgt2"}]})
    assert c.request(message) == no
