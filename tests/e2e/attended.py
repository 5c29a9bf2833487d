"""Runs kipo attended by an operator at a terminal: a pseudo-terminal is its
standard input and output, and nothing is typed ahead. The test reads the
terminal as kipo writes to it; at each volume prompt it does what an
operator does at the drive (takes the medium out, puts the next one in)
while kipo waits, and only then types the answer. Standard error is a pipe of
its own, so that driver messages are told apart. Deadlines are generous: a
run that hangs fails the test instead of blocking it."""
import dataclasses
import errno
import fcntl
import os
import re
import selectors
import subprocess
import termios
import time

from conftest import KIPO

PROMPT = re.compile(rb"\aPrepare volume #(\d+) for (.*?) and hit return: ")


@dataclasses.dataclass
class Attended:
    returncode: int
    terminal: bytes  # all that kipo wrote to the terminal
    stderr: bytes
    asked: list  # (volume number, archive name) of each prompt, in order


def _read(fd):
    """A chunk from fd; b"" at its end (a terminal whose other side is gone
    says so with EIO)."""
    try:
        return os.read(fd, 65536)
    except OSError as e:
        if e.errno == errno.EIO:
            return b""
        raise


def attend(runner, *args, change, timeout=120):
    """Runs kipo as runner runs it, on a terminal. At each prompt for a
    volume, change(number, name) is called while kipo waits; then a newline
    is typed. The whole run must end within timeout seconds."""
    master, slave = os.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.OPOST  # what kipo writes reaches the test unchanged
    attrs[3] &= ~termios.ECHO  # and the answers are not echoed into it
    termios.tcsetattr(slave, termios.TCSANOW, attrs)

    def take_terminal():
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen([KIPO, *args], cwd=runner.cwd, env=runner.env, stdin=slave,
                            stdout=slave, stderr=subprocess.PIPE, preexec_fn=take_terminal,
                            pass_fds=(slave,))
    os.close(slave)
    err = proc.stderr.fileno()
    seen = {master: b"", err: b""}
    asked = []
    deadline = time.monotonic() + timeout
    try:
        with selectors.DefaultSelector() as sel:
            for fd in seen:
                sel.register(fd, selectors.EVENT_READ)
            while sel.get_map():
                left = deadline - time.monotonic()
                assert left > 0, ("kipo still running", seen)
                for key, _ in sel.select(timeout=left):
                    chunk = _read(key.fd)
                    if not chunk:
                        sel.unregister(key.fd)
                    seen[key.fd] += chunk
                    for m in list(PROMPT.finditer(seen[master]))[len(asked):]:
                        asked.append((int(m[1]), m[2].decode()))
                        assert proc.poll() is None, "kipo did not wait at the prompt"
                        change(*asked[-1])
                        os.write(master, b"\n")
        proc.wait(timeout=max(1, deadline - time.monotonic()))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()
        os.close(master)
    return Attended(proc.returncode, seen[master], seen[err], asked)
