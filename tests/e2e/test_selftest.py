"""--selftest of the real program: verdict, check lines and exit codes.

The "cpu" check times the chain once and fails above 25 % of a core, which a busy machine can
bring about whatever the program does: its line must be there and agree with its own figure,
and the verdict and the exit code must agree with all the checks, but only the checks that
time nothing must pass."""

import re

import pytest

from conftest import install_bundle, run_cli

CHECKS = ["load", "signal", "gate", "limiter", "loudness", "cpu"]
CPU_LINE = re.compile(r"chain uses (\d+\.\d)% of one core \(warn above 25%\)")


def report(stdout):
    lines = stdout.splitlines()
    assert lines[0] == "Brellow VST Bridge 0.1.0"
    checks = [re.fullmatch(r"  \[(ok|FAIL)\] (\w+) \u2014 (.*)", l) for l in lines[2:]]
    assert all(checks), lines
    return lines[1], [(m.group(1), m.group(2), m.group(3)) for m in checks]


def assert_passes_but_for_timing(result, title):
    """The self-test's output in `result` (a finished --selftest run) has the six checks in
    order, each but "cpu" ok, a well-formed "cpu" line whose flag matches its figure, and the
    verdict `title` with exit code 0 exactly when "cpu" is ok as well (else "FAIL" and 1).
    Returns the checks."""
    verdict, checks = report(result.stdout)
    assert [name for _, name, _ in checks] == CHECKS, result.stdout
    assert all(flag == "ok" for flag, name, _ in checks if name != "cpu"), result.stdout
    cpu_flag, _, cpu_detail = checks[-1]
    load = CPU_LINE.fullmatch(cpu_detail)
    assert load, cpu_detail
    if load.group(1) != "25.0":  # rounded: the flag may go either way at the limit itself
        assert (cpu_flag == "ok") == (float(load.group(1)) < 25.0), cpu_detail
    if cpu_flag == "ok":
        assert (verdict, result.returncode) == (title, 0), result.stdout + result.stderr
    else:
        assert (verdict, result.returncode) == (title.replace(": PASS", ": FAIL"), 1)
    return checks


@pytest.mark.parametrize("args, title", [
    (["--selftest", "--mock"], "Self-test (podcast): PASS"),
    (["--mock", "--preset", "beats", "--selftest"], "Self-test (beats): PASS"),
    (["--selftest", "--preset", "BEATS", "--mock"], "Self-test (BEATS): PASS"),
    (["--selftest", "--preset", "Foo", "--mock"], "Self-test (Foo): PASS"),
])
def test_mock_self_test_passes_with_six_checks(bridge_cmd, clean_env, args, title):
    result = run_cli(bridge_cmd, *args, env=clean_env)
    checks = assert_passes_but_for_timing(result, title)
    preset = "-50.00" if "(beats)" in title else "-40.00"
    assert f"gate Threshold {preset} (preset {preset}, default -60.00)" in checks[0][2]
    assert "ZamGateX2(built-in) " in checks[0][2]
    assert "did not match" not in result.stderr
    levels = re.search(r"rendered (-?[\d.]+) LUFS, target (-?[\d.]+) LUFS", checks[4][2])
    assert abs(float(levels.group(1)) - float(levels.group(2))) <= 0.5


@pytest.mark.linux_only
def test_mock_uses_the_built_ins_whatever_is_installed(bridge_cmd, clean_env):
    clean_env["VST3_PATH"] = "/usr/lib/vst3"
    result = run_cli(bridge_cmd, "--selftest", "--mock", env=clean_env)
    checks = assert_passes_but_for_timing(result, "Self-test (podcast): PASS")
    assert "(VST)" not in checks[0][2]


@pytest.mark.linux_only
@pytest.mark.parametrize("preset, target", [("podcast", -16.0), ("beats", -14.0)])
def test_both_presets_pass_with_the_real_plugins_they_name(bridge_cmd, clean_env, preset,
                                                          target):
    clean_env["VST3_PATH"] = "/usr/lib/vst3"
    result = run_cli(bridge_cmd, "--selftest", "--preset", preset, env=clean_env)
    checks = assert_passes_but_for_timing(result, f"Self-test ({preset}): PASS")
    assert checks[0][2].startswith("all slots loaded: ZamGateX2(VST) ZamEQ2(VST) "
                                   "ZamDynamicEQ(VST) ZamCompX2(VST) ZaMaximX2(VST)  ")
    assert "limiter Output Ceiling -1.00 (preset -1.00, default 0.00)" in checks[0][2]
    assert "did not match" not in result.stderr
    hot = float(re.search(r"out (-?[\d.]+) dBFS", checks[3][2]).group(1))
    assert hot <= -0.98
    rendered = float(re.search(r"rendered (-?[\d.]+) LUFS", checks[4][2]).group(1))
    assert abs(rendered - target) <= 0.5


@pytest.mark.linux_only
def test_a_module_that_crashes_at_scan_is_skipped_and_the_real_chain_still_loads(
        bridge_cmd, clean_env, tmp_folder, fixture_modules):
    bad = install_bundle(fixture_modules, tmp_folder / "vst3", "Crash.vst3", "fx_entry_crash")
    clean_env["VST3_PATH"] = f"{tmp_folder / 'vst3'}:/usr/lib/vst3"
    result = run_cli(bridge_cmd, "--selftest", env=clean_env)
    _, checks = report(result.stdout)
    assert checks[0][2].startswith("all slots loaded: ZamGateX2(VST) ")
    assert f"Scan: skipped {bad}: the module crashed (signal 4)" in result.stderr.splitlines()
