"""The command line of the real program: usage, errors, exit codes and scan mode."""

import re

import pytest

from conftest import install_bundle, program_name, run_cli

BANNER = "Brellow VST Bridge 0.1.0\n"
USAGE_TAIL = (
    "  --port N     WebSocket port (default 8765)\n"
    "  --mock       built-in DSP for every slot (no real VST3s)\n"
    "  --selftest   run the chain self-test and exit\n"
    "  --scan       list installed VST3 plugins and exit\n"
    "  --preset X   preset for --selftest: podcast (default) or beats\n"
    "  --data-dir D directory for paired_clients.json (default .)\n"
    "  --tls-cert F --tls-key K\n"
    "               serve wss:// and https:// with your own certificate (PEM)\n"
    "  --no-tls     serve ws:// and http:// only\n"
)


def usage(argv0):
    return "Usage: " + argv0 + " [options]\n" + USAGE_TAIL


@pytest.mark.parametrize("args", [["--help"], ["-h"], ["--mock", "--port", "9000", "-h"]])
def test_help_prints_the_usage_under_the_invocation_name_and_exits_0(bridge_cmd, clean_env,
                                                                      args):
    result = run_cli(bridge_cmd, *args, env=clean_env)
    assert result.returncode == 0
    assert result.stdout == usage(program_name(bridge_cmd))
    assert result.stderr == ""


@pytest.mark.parametrize("args, line", [
    (["--port"], "Unknown option: --port\n"),
    (["--port=9000"], "Unknown option: --port=9000\n"),
    (["--bogus"], "Unknown option: --bogus\n"),
    (["--scan", "--data-dir"], "Unknown option: --data-dir\n"),
    (["--port", "abc"], "Invalid port: abc\n"),
    (["--port", "4294967296"], "Invalid port: 4294967296\n"),
])
def test_bad_arguments_print_one_line_and_the_usage_without_banner_and_exit_2(
        bridge_cmd, clean_env, args, line):
    result = run_cli(bridge_cmd, *args, env=clean_env)
    assert result.returncode == 2
    assert result.stderr == line
    assert result.stdout == usage(program_name(bridge_cmd))


@pytest.mark.parametrize("args", [["--scan"], ["--selftest", "--scan"], ["--scan", "--mock"]])
def test_scan_with_nothing_installed_says_so(bridge_cmd, clean_env, args):
    result = run_cli(bridge_cmd, *args, env=clean_env)
    assert result.returncode == 0
    assert result.stdout == BANNER + "No VST3 plugins found in the standard folders.\n"


@pytest.mark.linux_only
def test_scan_lists_name_and_path_of_each_audio_class(bridge_cmd, clean_env, tmp_folder,
                                                      fixture_modules):
    folder = tmp_folder / "vst3"
    bundle = install_bundle(fixture_modules, folder, "Basic.vst3", "fx_basic")
    clean_env["VST3_PATH"] = str(folder)
    result = run_cli(bridge_cmd, "--scan", env=clean_env)
    assert result.returncode == 0
    assert result.stdout == BANNER + "  FixBasic  (" + str(bundle) + ")\n"


@pytest.mark.linux_only
def test_scan_and_the_start_up_list_print_a_path_with_control_characters_escaped_on_one_line(
        bridge_cmd, clean_env, tmp_folder, fixture_modules, start_bridge):
    # A folder name that would clear the screen, set the window title and start a line that
    # looks like another plug-in's.
    folder = tmp_folder / "vst3" / "a\x1b[2J\x1b]0;title\x07b\n  FixForged  (c)"
    install_bundle(fixture_modules, folder, "Basic.vst3", "fx_basic")
    escaped = (f"{tmp_folder}/vst3/a\\x1B[2J\\x1B]0;title\\x07b\\x0A  FixForged  (c)"
               "/Basic.vst3")
    clean_env["VST3_PATH"] = str(tmp_folder / "vst3")
    result = run_cli(bridge_cmd, "--scan", env=clean_env)
    assert result.returncode == 0
    assert result.stdout == BANNER + f"  FixBasic  ({escaped})\n"
    b = start_bridge(env=clean_env)
    assert "Plugins found: 1\n" in b.console
    assert f"  FixBasic  ({escaped})\n" in b.console


@pytest.mark.linux_only
def test_scan_lists_the_seventeen_installed_zam_plugins(bridge_cmd, clean_env):
    clean_env["VST3_PATH"] = "/usr/lib/vst3"
    result = run_cli(bridge_cmd, "--scan", env=clean_env)
    assert result.returncode == 0
    lines = result.stdout.splitlines()
    assert lines[0] == BANNER.strip()
    assert len(lines) == 18
    assert "  ZamCompX2  (/usr/lib/vst3/ZamCompX2.vst3)" in lines


def skip_reports(stderr):
    """{path: (reason, [lines the module printed])} of the "Scan: skipped" reports."""
    reports = {}
    current = None
    for line in stderr.splitlines():
        found = re.fullmatch(r"Scan: skipped (\S+): (.+)", line)
        if found:
            current = reports.setdefault(found.group(1), (found.group(2), []))
        else:
            assert current is not None, stderr
            current[1].append(line)
    return reports


@pytest.mark.linux_only
def test_scan_skips_modules_that_crash_throw_or_hang_and_lists_the_others(
        bridge_cmd, clean_env, tmp_folder, fixture_modules):
    folder = tmp_folder / "vst3"
    good = install_bundle(fixture_modules, folder, "Basic.vst3", "fx_basic")
    noisy = install_bundle(fixture_modules, folder, "Noisy.vst3", "fx_entry_noisy")
    expected = {}
    for module, reason, printed in [
            ("fx_entry_crash", "the module crashed (signal 4)",
             ["  fx_entry_crash: about to crash"]),
            ("fx_entry_throw", "the module threw an exception: fixture entry failed", []),
            ("fx_entry_hang", "no answer within 10 s", [])]:
        bundle = install_bundle(fixture_modules, folder, module + ".vst3", module)
        expected[str(bundle)] = (reason, printed)
    clean_env["VST3_PATH"] = str(folder)
    result = run_cli(bridge_cmd, "--scan", env=clean_env)
    assert result.returncode == 0
    lines = result.stdout.splitlines()
    assert lines[0] + "\n" == BANNER
    assert sorted(lines[1:]) == [f"  FixBasic  ({good})", f"  FixNoisy  ({noisy})"]
    assert skip_reports(result.stderr) == expected
    assert "fx_entry_noisy" not in result.stdout + result.stderr
