"""Shared fixtures of the end-to-end tests: they run the real brellow-bridge program."""

import os
import shlex
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest


def pytest_addoption(parser):
    parser.addoption("--bridge", required=True,
                     help="command that runs brellow-bridge (shell words, e.g. 'wine x.exe')")
    parser.addoption("--fixture-modules", default="",
                     help="folder of the project's fixture plug-in modules")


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


def run_cli(cmd, *args, env=None, timeout=120):
    return subprocess.run([*cmd, *args], env=env, capture_output=True, text=True,
                          timeout=timeout)


def install_bundle(modules: Path, folder: Path, bundle_name: str, module: str) -> Path:
    """Arranges fixture module `module` as the bundle folder/bundle_name (Linux layout)."""
    bundle = folder / bundle_name
    target = bundle / "Contents" / "x86_64-linux" / (Path(bundle_name).stem + ".so")
    target.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(modules / (module + ".so"), target)
    return bundle
