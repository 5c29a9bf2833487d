"""Fixtures for end-to-end tests: each test runs the built kipo in a fresh
temporary directory with a fixed environment."""
import os
import pathlib
import subprocess

import pytest

KIPO = os.environ.get("KIPO_BIN") or str(
    pathlib.Path(__file__).resolve().parents[2] / "build-asan" / "kipo")


class Runner:
    """Runs kipo in its own directory with a controlled environment."""

    def __init__(self, cwd: pathlib.Path):
        self.cwd = cwd
        self.env = {
            "PATH": "/usr/bin:/bin",
            "TZ": "UTC",
            "USER": "tester",
            "HOME": str(cwd),
            "LC_ALL": "C",
            "ASAN_OPTIONS": "detect_leaks=0",
        }

    def __call__(self, *args, input=None, env=None, cwd=None, check=None):
        return self.run_program(KIPO, *args, input=input, env=env, cwd=cwd,
                                check=check)

    def run_program(self, program, *args, input=None, env=None, cwd=None,
                    check=None):
        """Runs program (a copy of kipo, say) like kipo itself."""
        full_env = dict(self.env)
        if env:
            full_env.update(env)
        if isinstance(input, str):
            input = input.encode()
        proc = subprocess.run([program, *args], cwd=cwd or self.cwd, env=full_env,
                              input=input, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)
        if check is not None:
            assert proc.returncode == check, (proc.returncode, proc.stderr)
        return proc


@pytest.fixture
def kipo(tmp_path):
    return Runner(tmp_path)


FAULTS = str(pathlib.Path(KIPO).parent / "libkipofaults.so")


def faults(**rules):
    """Environment that preloads the fault library with the given rules, e.g.
    faults(KIPO_FAIL_WRITE="out.tar:10240:28") (see tests/preload/faults.c)."""
    env = {"LD_PRELOAD": FAULTS,
           "ASAN_OPTIONS": "detect_leaks=0:verify_asan_link_order=0"}
    env.update(rules)
    return env
