"""SIGINT and SIGTERM post a quit message, which ends the run with status 255
when the archive I/O drains its messages before the next block."""
import signal
import subprocess
import time

import pytest

from archives import header
from conftest import KIPO


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_during_archive_io_ends_with_255(kipo, tmp_path, sig):
    proc = subprocess.Popen([KIPO, "xf", "-"], cwd=tmp_path, env=kipo.env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    # One block of an archive holding a big member: kipo reads it and waits
    # for the next block.
    big = header("big", size=0o200000, gid=0, mtime=0, magic=b"", zeros=True)
    proc.stdin.write(big + bytes(10240 - 512))
    proc.stdin.flush()
    time.sleep(0.5)
    proc.send_signal(sig)
    time.sleep(0.2)
    # The next block makes kipo drain its messages and take the quit.
    try:
        proc.stdin.write(bytes(10240))
        proc.stdin.flush()
    except BrokenPipeError:
        pass
    try:
        proc.stdin.close()
    except BrokenPipeError:
        pass
    assert proc.wait(timeout=30) == 255
