"""SIGINT and SIGTERM post a quit message, which ends the run with status 255
when the archive I/O drains its messages before the next block."""
import signal
import subprocess
import time

import pytest

from conftest import KIPO


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_during_archive_io_ends_with_255(kipo, tmp_path, sig):
    proc = subprocess.Popen([KIPO, "xf", "-"], cwd=tmp_path, env=kipo.env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    # One block of an archive holding a big member: kipo reads it and waits
    # for the next block.
    header = bytearray(512)
    header[0:4] = b"big\0"
    for field, value in ((100, b"0000644\0"), (108, b"0000000\0"), (116, b"0000000\0"),
                         (124, b"00000200000\0"), (136, b"00000000000\0")):
        header[field:field + len(value)] = value
    header[156:157] = b"0"
    header[148:156] = b" " * 8
    header[148:156] = b"%06o\0 " % sum(header)
    proc.stdin.write(bytes(header) + bytes(10240 - 512))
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
