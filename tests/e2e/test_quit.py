"""SIGINT and SIGTERM post a quit message, which ends the run with status 255
when the archive I/O drains its messages before the next block, and which
ends every wait of the program: the argument prompt, an archive that sends
nothing, the -w question."""
import os
import signal
import subprocess
import time

import pytest

from archives import header
from conftest import KIPO, faults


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


# ---- every wait ends on a quit ----------------------------------------------

SYS_READ, SYS_WRITE, SYS_OPENAT = 0, 1, 257  # x86-64 system call numbers


def blocked_in(pid, syscalls, timeout=20):
    """Waits until the process sits in one of the system calls (as
    /proc/PID/syscall shows it), so that the signal is sent while it waits,
    not before its handlers are in place."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/syscall" % pid) as f:
                fields = f.read().split()
        except OSError:
            return False
        if fields and fields[0].isdigit() and int(fields[0]) in syscalls:
            return True
        time.sleep(0.02)
    return False


def at_the_prompt(tmp_path):
    return [], subprocess.PIPE, SYS_READ


def on_a_fifo_without_writer(tmp_path):
    os.mkfifo(tmp_path / "fifo")
    return ["tf", "fifo"], subprocess.DEVNULL, SYS_OPENAT


def on_a_pipe_that_sends_nothing(tmp_path):
    return ["tf", "-"], subprocess.PIPE, SYS_READ


def on_a_terminal_that_sends_nothing(tmp_path):
    return ["tf", "-"], "terminal", SYS_READ


def on_a_pipe_that_takes_nothing(tmp_path):
    # More than a pipe holds, and nobody reads the pipe.
    (tmp_path / "big").write_bytes(bytes(4 << 20))
    return ["cf", "-", "big"], subprocess.DEVNULL, SYS_WRITE


def on_a_names_file_that_sends_nothing(tmp_path):
    return ["-c", "-f", "x.tar", "-T", "-"], subprocess.PIPE, SYS_READ


def at_the_confirm_question(tmp_path):
    (tmp_path / "a").write_bytes(b"a")
    return ["-cwf", "x.tar", "a"], subprocess.PIPE, SYS_READ


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
@pytest.mark.parametrize("waiting", [at_the_prompt, on_a_fifo_without_writer,
                                     on_a_pipe_that_sends_nothing,
                                     on_a_terminal_that_sends_nothing,
                                     on_a_pipe_that_takes_nothing,
                                     on_a_names_file_that_sends_nothing,
                                     at_the_confirm_question])
def test_a_quit_ends_every_wait_with_255(kipo, tmp_path, sig, waiting):
    args, stdin, syscall = waiting(tmp_path)
    terminal = os.openpty() if stdin == "terminal" else ()
    proc = subprocess.Popen([KIPO, *args], cwd=tmp_path, env=kipo.env,
                            stdin=terminal[1] if terminal else stdin,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if terminal:
        os.close(terminal[1])  # the master stays open: the terminal sends nothing
    try:
        assert blocked_in(proc.pid, {syscall}), "kipo never came to wait"
        proc.send_signal(sig)
        # Nothing is sent or taken: only the quit can end the wait.
        assert proc.wait(timeout=30) == 255
        assert proc.stderr.read() == b""
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if terminal:
            os.close(terminal[0])


def test_a_signal_just_before_a_read_that_waits_still_ends_it(kipo, tmp_path):
    # The signal lands after kipo last looked for one and before the read of
    # the archive, which then waits for data that never comes: the quit must
    # still end that read.
    os.mkfifo(tmp_path / "fifo")
    proc = subprocess.Popen([KIPO, "tf", "fifo"], cwd=tmp_path,
                            env={**kipo.env, **faults(KIPO_SIGNAL_READ="fifo:%d" % signal.SIGINT)},
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    writer = os.open(tmp_path / "fifo", os.O_WRONLY)  # held open, never written
    try:
        assert proc.wait(timeout=30) == 255
    finally:
        os.close(writer)
        if proc.poll() is None:
            proc.kill()
